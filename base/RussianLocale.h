#pragma once
#include <QByteArray>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>
#include <string>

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

// Numbers and dates as Russian (decimal comma, Russian month names) whatever the machine's locale:
// a fresh Debian runs C.UTF-8, and "25.6" in a CSV file is a date to a Russian spreadsheet.
// Made before the application object: the program's default locale, and Qt's system locale, which Qt
// formats its own views with (the file dialogs' sizes and dates). Qt reads the system locale from the
// environment once; settle(), once the application object exists, gives the C library and later
// child processes (the PDF viewer) the machine's own settings back.
class RussianLocale {
public:
    RussianLocale()
    {
        // The machine's own C locale (its character set above all), kept whatever Qt sets up.
        const char *own = std::setlocale(LC_ALL, "");
        cLocale_ = own ? own : "C";
        hadLcAll_ = qEnvironmentVariableIsSet("LC_ALL");
        lcAll_ = qgetenv("LC_ALL");
        qputenv("LC_ALL", "ru_RU.UTF-8");
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    }
    void settle()
    {
        (void)QLocale::system(); // read now, while the environment says Russian
        if (hadLcAll_)
            qputenv("LC_ALL", lcAll_);
        else
            qunsetenv("LC_ALL");
        std::setlocale(LC_ALL, cLocale_.c_str());
    }

private:
    std::string cLocale_;
    bool hadLcAll_ = false;
    QByteArray lcAll_;
};
