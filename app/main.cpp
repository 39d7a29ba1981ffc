#include "app/ProgramPaths.h"
#include "base/QtDialogs.h"
#include "base/RussianLocale.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"
#include "central/CentralViewer.h"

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
        app.dialogs = &dialogs;
        // A desk that only views the central archive: no station, no local log, no settings file.
        const QStringList args = QApplication::arguments();
        if (const qsizetype at = args.indexOf(QStringLiteral("--central")); at >= 0) {
            if (at + 1 >= args.size())
                throw std::runtime_error("После --central укажите подключение к центральному архиву: имя службы "
                                         "или строку libpq (host=… dbname=… user=…).");
            auto archive = std::make_unique<CentralArchive>(args.at(at + 1));
            if (!archive->ok())
                throw std::runtime_error(archive->error().toStdString());
            auto *viewer = new CentralViewer(std::move(archive), dialogs);
            QObject::connect(viewer, &QObject::destroyed, &app, &QApplication::quit);
            viewer->show();
            return app.exec();
        }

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
