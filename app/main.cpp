#include "app/QtDialogs.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestmonitor"));
    QApplication::setApplicationDisplayName(QString::fromUtf8(TForm1::Title));
    QApplication::setQuitOnLastWindowClosed(false);

    try {
        QtDialogs dialogs;
        AppEnvironment env;
        env.iniPath = IniFile::pathForExecutable(QApplication::applicationFilePath());
        env.dialogs = &dialogs;

        TForm1 form(env);
        dialogs.setParent(&form);
        // Signals are caught from the start; one that comes while the window is still being created
        // closes it as soon as it can be closed.
        SignalBridge bridge;
        bool closeRequested = false;
        bool created = false;
        QObject::connect(&bridge, &SignalBridge::terminationRequested, &form, [&] {
            if (created)
                form.close();
            else
                closeRequested = true;
        });
        if (!form.FormCreate())
            return 1;
        created = true;
        // The other windows, in their order; the graph and table windows are templates.
        form.CreateWindows();

        QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit);
        form.show();
        if (closeRequested)
            QTimer::singleShot(0, &form, &QWidget::close);
        return app.exec();
    } catch (const std::exception &e) {
        QMessageBox::critical(nullptr, QString::fromUtf8(TForm1::Title), QString::fromUtf8(e.what()));
        return 1;
    }
}
