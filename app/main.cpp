#include "app/QtDialogs.h"
#include "app/SignalBridge.h"
#include "app/TForm1.h"

#include <QApplication>
#include <QMessageBox>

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
        if (!form.FormCreate())
            return 1;
        // The other windows, in their order; the graph and table windows are templates.
        form.CreateWindows();

        SignalBridge bridge;
        QObject::connect(&bridge, &SignalBridge::terminationRequested, &form, [&form] { form.close(); });
        QObject::connect(&form, &TForm1::closed, &app, &QApplication::quit);
        form.show();
        return app.exec();
    } catch (const std::exception &e) {
        QMessageBox::critical(nullptr, QString::fromUtf8(TForm1::Title), QString::fromUtf8(e.what()));
        return 1;
    }
}
