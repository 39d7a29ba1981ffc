#pragma once
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

// Qt's own texts (standard buttons, file and print dialogs) in Russian, whatever the machine's
// locale: the program speaks Russian only. The translations come with Qt (Debian package
// qt6-translations-l10n); false when they are not installed.
inline bool installRussianQtTranslations(QCoreApplication &app)
{
    auto *tr = new QTranslator(&app);
    if (!tr->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete tr;
        return false;
    }
    return QCoreApplication::installTranslator(tr);
}
