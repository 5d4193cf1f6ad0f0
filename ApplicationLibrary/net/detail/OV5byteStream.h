#pragma once
// A TCP connection, plain or over TLS, as one stream type, and one handler
// type for each kind of completion. Beast's HTTP and websocket operations are
// templates over the stream and the handler: made for one stream and one
// handler each instead of for every kind of connection and every callback,
// they are compiled a few times rather than dozens, which was most of this
// library's build time. The loop runs on one thread, so the handlers lose
// nothing by being erased. Internal to ov5net.
#include <boost/beast/ssl.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

#include "OV5loopState.h"

namespace ov5net {

// A completion of any callable type, called once. It has no executor of its
// own, so an operation completes it on its I/O object's: the loop's one
// thread. (Asio's any_completion_handler carries an executor that Boost 1.81
// cannot post to.)
template <class... Args>
class Completion {
public:
    Completion() = default;
    template <class Callable, class = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, Completion>>>
    Completion(Callable&& callable)  // NOLINT: converts like the callable it holds
        : m_Call(std::make_unique<Held<std::decay_t<Callable>>>(std::forward<Callable>(callable))) {}

    void operator()(Args... args) {
        const std::unique_ptr<Call> call = std::move(m_Call);
        call->Invoke(std::forward<Args>(args)...);
    }

private:
    struct Call {
        virtual ~Call() = default;
        virtual void Invoke(Args... args) = 0;
    };
    template <class Callable>
    struct Held final : Call {
        explicit Held(Callable&& held) : callable(std::move(held)) {}
        explicit Held(const Callable& held) : callable(held) {}
        void Invoke(Args... args) override { callable(std::forward<Args>(args)...); }
        Callable callable;
    };
    std::unique_ptr<Call> m_Call;
};

// What completes a read or a write (the error, the bytes moved), and what
// completes a handshake or a teardown.
using IoHandler = Completion<error_code, std::size_t>;
using DoneHandler = Completion<error_code>;

// The first pieces of a buffer sequence, as many as one read or write takes:
// reading or writing some of a longer sequence is still what was asked.
template <class Buffer>
struct BufferPieces {
    static constexpr std::size_t kMax = 16;

    template <class Sequence>
    explicit BufferPieces(const Sequence& sequence) {
        for (auto piece = asio::buffer_sequence_begin(sequence);
             piece != asio::buffer_sequence_end(sequence) && count < kMax; ++piece)
            items[count++] = Buffer(*piece);
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }

    std::array<Buffer, kMax> items{};
    std::size_t count = 0;
};

class ByteStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;

    // A plain connection.
    explicit ByteStream(beast::tcp_stream tcp);
    // A connection over TLS with that context, before its handshake.
    ByteStream(beast::tcp_stream tcp, ssl::context& tls);

    executor_type get_executor() { return Tcp().get_executor(); }
    beast::tcp_stream& Tcp();
    // The TLS layer; null on a plain connection.
    TlsStream* Tls() { return m_Tls ? &*m_Tls : nullptr; }

    // The server's TLS handshake, starting from the bytes of the peer's
    // hello already read (`buffered`); the handler gets how many it used.
    void ServerHandshake(asio::const_buffer buffered, IoHandler handler);
    void ClientHandshake(DoneHandler handler);
    // Ends the connection as the websocket's closing handshake asks.
    void Teardown(beast::role_type role, DoneHandler handler);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler handler, const MutableBuffers& into) {
                ReadSome(BufferPieces<asio::mutable_buffer>(into), std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](IoHandler handler, const ConstBuffers& from) {
                WriteSome(BufferPieces<asio::const_buffer>(from), std::move(handler));
            },
            token, buffers);
    }

private:
    void ReadSome(const BufferPieces<asio::mutable_buffer>& into, IoHandler handler);
    void WriteSome(const BufferPieces<asio::const_buffer>& from, IoHandler handler);

    std::optional<beast::tcp_stream> m_Plain;
    std::optional<TlsStream> m_Tls;
};

// Found by the websocket's closing handshake and by its time-outs.
template <class Handler>
void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.Teardown(role, DoneHandler(std::forward<Handler>(handler)));
}

void beast_close_socket(ByteStream& stream);

}  // namespace ov5net
