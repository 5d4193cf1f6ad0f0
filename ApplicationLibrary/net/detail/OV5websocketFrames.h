#pragma once
// The websocket half that server and client sessions share: each message
// read goes to the handler before the next read; queued texts are written one
// at a time, and a requested close follows the last of them. Internal to
// ov5net.
#include <boost/beast/websocket.hpp>

#include "OV5byteStream.h"
#include "OV5loopState.h"
#include "OV5sendQueue.h"

namespace ov5net {

// `Derived` gives the stream (Websocket()), its handler (Handler()) and id
// (Id()), reads the outcome of a read (OnMessage) and says how a failed write
// or close ends it, a text that would take the queue past its bound, or a
// message that would take the loop's memory of arriving messages past its
// (OnWriteFailed, OnCloseFailed, OnQueueFull, OnReceivingFull).
template <class Derived>
class WebsocketFrames {
protected:
    explicit WebsocketFrames(ReceiveLedger& ledger) : m_Ledger(ledger) {}
    ~WebsocketFrames() { m_Ledger.Give(m_Charged); }
    WebsocketFrames(const WebsocketFrames&) = delete;
    WebsocketFrames& operator=(const WebsocketFrames&) = delete;

    // Queues the text and writes what waits; false once the connection is
    // closing or dropped, and when the text would take the queue past `bound`.
    bool QueueText(std::shared_ptr<const std::string> text, TextKind kind, size_t bound) {
        if (m_Dropped || m_CloseRequested) return false;
        if (!m_Queue.Push(std::move(text), kind, bound, m_Writing)) {
            Self().OnQueueFull();
            return false;
        }
        Write();
        return true;
    }

    // Reads the next piece of the message at hand. Its buffer grows with what
    // has arrived, never by what a frame announces, and each growth is taken
    // from the loop's ledger first: a peer that announces a large message and
    // sends little of it holds little.
    void Read() {
        if (!MakeRoom()) {
            Self().OnReceivingFull();
            return;
        }
        const size_t room = m_MessageBuffer.capacity() - m_MessageBuffer.size();
        Self().Websocket().async_read_some(
            m_MessageBuffer, room,
            IoHandler([owner = Self().shared_from_this()](error_code ec, size_t) { owner->OnPiece(ec); }));
    }

    // Hands the message just read to the handler and reads the next.
    void DeliverMessage() {
        const auto data = m_MessageBuffer.cdata();
        Self().Handler()->OnWebsocketMessage(Self().Id(), static_cast<const char*>(data.data()), data.size());
        m_MessageBuffer.clear();
        if (m_MessageBuffer.capacity() > kKeptMessageBufferBytes) {
            m_MessageBuffer.shrink_to_fit();
            m_Ledger.Give(m_Charged - m_MessageBuffer.capacity());
            m_Charged = m_MessageBuffer.capacity();
        }
        if (!m_Dropped) Read();
    }

    void Write() {
        if (!m_WebsocketOpen || m_Writing || m_Dropped) return;
        if (m_Queue.Empty()) {
            if (m_CloseRequested && !m_CloseSent) {
                m_CloseSent = true;
                m_Writing = true;
                Self().Websocket().async_close(boost::beast::websocket::close_code::normal,
                                               DoneHandler([owner = Self().shared_from_this()](error_code ec) {
                                                   owner->m_Writing = false;
                                                   // Otherwise the pending read ends when the peer answers.
                                                   if (ec) owner->OnCloseFailed();
                                               }));
            }
            return;
        }
        m_Writing = true;
        Self().Websocket().async_write(
            asio::buffer(m_Queue.Front()),
            IoHandler([owner = Self().shared_from_this()](error_code ec, size_t) { owner->OnWritten(ec); }));
    }

    void OnWritten(error_code ec) {
        m_Writing = false;
        if (m_Dropped) return;
        if (ec) {
            Self().OnWriteFailed(ec);
            return;
        }
        m_Queue.Pop();
        Write();
    }

    beast::flat_buffer m_MessageBuffer;
    bool m_WebsocketOpen = false;  // accepted or handshaken: texts may be written
    bool m_Writing = false;
    TextQueue m_Queue;
    bool m_CloseRequested = false;
    bool m_CloseSent = false;
    bool m_Dropped = false;

private:
    // A piece is read at once into at least this much room; a buffer grows
    // by half its size, and by this at least.
    static constexpr size_t kMinRoomBytes = 1024;
    static constexpr size_t kFirstPieceBytes = 4096;

    Derived& Self() { return static_cast<Derived&>(*this); }

    void OnPiece(error_code ec) {
        if (!ec && !m_Dropped && !Self().Websocket().is_message_done()) {
            Read();
            return;
        }
        Self().OnMessage(ec);
    }

    // Room for the next piece; false when growing the buffer would take the
    // loop's ledger past its bound.
    bool MakeRoom() {
        const size_t size = m_MessageBuffer.size();
        const size_t capacity = m_MessageBuffer.capacity();
        if (capacity - size >= kMinRoomBytes) return true;
        const size_t target = size + std::max(kFirstPieceBytes, size / 2);
        if (!m_Ledger.Take(target - m_Charged)) return false;
        m_Charged = target;
        // Exactly this much: the buffer would otherwise double.
        m_MessageBuffer.max_size(target);
        m_MessageBuffer.reserve(target);
        return true;
    }

    ReceiveLedger& m_Ledger;
    size_t m_Charged = 0;  // taken from the ledger: the buffer's capacity
};

}  // namespace ov5net
