#pragma once
#include <QList>
#include <QString>

// The words of a PDF with their boxes (points, origin top left), as poppler's pdftotext -bbox gives them.
struct PdfWord {
    QString text;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    double height() const { return yMax - yMin; }
};
struct PdfPage {
    double width = 0, height = 0;
    QList<PdfWord> words;
    QString text() const;                           // the words joined by blanks, in the order pdftotext gives them
    const PdfWord *find(const QString &word) const; // the first such word, or nullptr
};
// Empty when pdftotext is missing or fails.
QList<PdfPage> pdfPages(const QString &path);
