#pragma once
#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a queued call on the UI thread, so that a logout or a service
// manager closes the main window as its close box does.
class SignalBridge : public QObject {
    Q_OBJECT
public:
    explicit SignalBridge(QObject *parent = nullptr);
    ~SignalBridge() override;

signals:
    void terminationRequested(int signo);

private:
    static void handler(int signo);
    static int fds_[2];
    QSocketNotifier *notifier_ = nullptr;
};
