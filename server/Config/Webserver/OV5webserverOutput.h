/*
 * Hands the command protocol's outgoing texts to the web server, either to a single connection or
 * as view updates in two forms, with and without hashes. It keeps a reference to the server, so
 * the server must outlive it.
 */
#pragma once
// The command protocol's texts into the connections of a web server.
#include <memory>
#include <string>

#include "OV5configWebsocket.h"
#include "OV5webserver.h"

class OV5webserverOutput : public OV5websocketOutput {
public:
    explicit OV5webserverOutput(OV5webserver& server) : m_Server(server) {}

    void Send(jsStringBuffer& text, OV5connection* connection) override {
        // The buffer is turned into the shared text that SendToWebsocket takes, the same form
        // SendShared passes on directly.
        m_Server.SendToWebsocket(OV5sharedText(text), connection);
    }
    void SendShared(const std::shared_ptr<const std::string>& text, OV5connection* connection) override {
        m_Server.SendToWebsocket(text, connection);
    }
    void SendViews(const std::shared_ptr<const std::string>& withHashes,
                   const std::shared_ptr<const std::string>& withoutHashes) override {
        m_Server.SendViews(withHashes, withoutHashes);
    }

private:
    OV5webserver& m_Server;
};
