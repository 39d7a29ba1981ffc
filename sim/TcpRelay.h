#pragma once
#include <QString>

#include <atomic>
#include <thread>

// A serial device server, as kestsim plays it: it carries a simulated line's bytes over TCP. In
// listen mode it accepts connections on a local address (a new one replaces the one before, as
// device servers do after the far side has gone); in connect mode it dials out to a station that
// listens, and dials again a second after the connection has ended. The line side is the slave end
// of the line's pseudo-terminal, opened by the relay itself.
class TcpRelay {
public:
    TcpRelay() = default;
    ~TcpRelay(); // stops the thread, closes everything
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    // Listens on `address` (e.g. 127.0.0.1), `port` 0 meaning any free port; false with error().
    bool listen(const QString &ptyPath, const QString &address, int port);
    // Dials host:port (a numeric address) and keeps doing so.
    bool dial(const QString &ptyPath, const QString &host, int port);
    int port() const { return port_; } // the port listened on
    QString error() const { return error_; }

private:
    bool openPty(const QString &ptyPath);
    void run();
    int connectOut() const;
    int ptyFd_ = -1;
    int listenFd_ = -1;
    int stopFd_ = -1;
    int port_ = 0;
    QString host_; // connect mode
    QString error_;
    std::thread thread_;
};
