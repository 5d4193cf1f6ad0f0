// The two kinds of connection behind the one stream type.
#include "OV5byteStream.h"

#include <boost/beast/websocket/ssl.hpp>

namespace ov5net {

// Holds only the TCP stream, so m_Tls stays empty and every method below takes its plain branch.
ByteStream::ByteStream(beast::tcp_stream tcp) : m_Plain(std::move(tcp)) {}

// Builds the TLS stream in place over the TCP stream; Tcp then reaches the socket through its
// next_layer.
ByteStream::ByteStream(beast::tcp_stream tcp, ssl::context& tls) : m_Tls(std::in_place, std::move(tcp), tls) {}

beast::tcp_stream& ByteStream::Tcp() { return m_Tls ? m_Tls->next_layer() : *m_Plain; }

// Needs the TLS constructor, since m_Tls is dereferenced unchecked; `buffered` holds bytes already
// read that belong to the handshake.
void ByteStream::ServerHandshake(asio::const_buffer buffered, IoHandler handler) {
    // Boost 1.81 checks the handler of a buffered handshake against the
    // signature of the plain one: it takes either.
    m_Tls->async_handshake(
        ssl::stream_base::server, buffered,
        [handler = std::move(handler)](error_code ec, std::size_t used = 0) mutable { std::move(handler)(ec, used); });
}

void ByteStream::ClientHandshake(DoneHandler handler) {
    m_Tls->async_handshake(ssl::stream_base::client, std::move(handler));
}

// The websocket teardown runs on whichever stream is engaged, so TLS connections are shut down
// through the TLS layer.
void ByteStream::Teardown(beast::role_type role, DoneHandler handler) {
    using beast::websocket::async_teardown;
    if (m_Tls) {
        async_teardown(role, *m_Tls, std::move(handler));
    } else {
        async_teardown(role, *m_Plain, std::move(handler));
    }
}

// The handler gets the error and the count of bytes read.
void ByteStream::ReadSome(const BufferPieces<asio::mutable_buffer>& into, IoHandler handler) {
    if (m_Tls) {
        m_Tls->async_read_some(into, std::move(handler));
    } else {
        m_Plain->async_read_some(into, std::move(handler));
    }
}

void ByteStream::WriteSome(const BufferPieces<asio::const_buffer>& from, IoHandler handler) {
    if (m_Tls) {
        m_Tls->async_write_some(from, std::move(handler));
    } else {
        m_Plain->async_write_some(from, std::move(handler));
    }
}

// Close errors go into a local code so closing never throws.
void beast_close_socket(ByteStream& stream) {
    error_code ignored;
    stream.Tcp().socket().close(ignored);
}

}  // namespace ov5net
