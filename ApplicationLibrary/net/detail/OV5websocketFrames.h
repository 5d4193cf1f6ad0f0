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
// or close ends it, or a text that would take the queue past its bound
// (OnWriteFailed, OnCloseFailed, OnQueueFull).
template <class Derived>
class WebsocketFrames {
protected:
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

    void Read() {
        Self().Websocket().async_read(m_MessageBuffer, IoHandler([owner = Self().shared_from_this()](
                                                                     error_code ec, size_t) { owner->OnMessage(ec); }));
    }

    // Hands the message just read to the handler and reads the next.
    void DeliverMessage() {
        const auto data = m_MessageBuffer.cdata();
        Self().Handler()->OnWebsocketMessage(Self().Id(), static_cast<const char*>(data.data()), data.size());
        m_MessageBuffer.clear();
        if (m_MessageBuffer.capacity() > kKeptMessageBufferBytes) m_MessageBuffer.shrink_to_fit();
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
    Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace ov5net
