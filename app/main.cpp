#include "app/ProgramPaths.h"
#include "base/QtDialogs.h"
#include "base/RussianLocale.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <stdexcept>

namespace {

// An error that escapes a handler is shown in the standard error box; it ends that handler only.
class KestApplication final : public QApplication {
public:
    using QApplication::QApplication;
    Dialogs *dialogs = nullptr;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception &e) {
            report(QString::fromUtf8(e.what()));
        } catch (...) {
            report(QStringLiteral("Непредвиденная ошибка"));
        }
        return false;
    }

private:
    void report(const QString &text)
    {
        if (dialogs)
            dialogs->showError(text);
    }
};

} // namespace

int main(int argc, char **argv)
{
    RussianLocale russian;
    KestApplication app(argc, argv);
    russian.settle();
    QApplication::setApplicationName(QStringLiteral("kestmonitor"));
    QApplication::setQuitOnLastWindowClosed(false);
    installRussianQtTranslations(app);

    try {
        QtDialogs dialogs;
        AppEnvironment env;
        const QString exe = QApplication::applicationFilePath();
        QString dirError;
        const QString programDir = ProgramPaths::resolve(exe, &dirError);
        if (programDir.isEmpty())
            throw std::runtime_error(dirError.toStdString());
        env.iniPath = ProgramPaths::iniPath(exe, programDir);
        env.manualDirs = ProgramPaths::manualDirs(exe, programDir);
        env.dialogs = &dialogs;
        app.dialogs = &dialogs;

        TForm1 form(env);
        dialogs.setParent(&form);
        // Signals are caught from the start; one that comes while the window is still being created
        // closes it as soon as it can be closed.
        SignalBridge bridge;
        QObject::connect(&bridge, &SignalBridge::terminationRequested, &form, &TForm1::RequestClose);
        if (!form.FormCreate())
            return 1;
        // The other windows, in their order; the graph and table windows are templates.
        form.CreateWindows();

        QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit);
        form.show();
        if (form.closeRequested())
            QTimer::singleShot(0, &form, &QWidget::close);
        return app.exec();
    } catch (const std::exception &e) {
        QMessageBox::critical(nullptr, QString::fromUtf8(TForm1::Title), QString::fromUtf8(e.what()));
        return 1;
    }
}
