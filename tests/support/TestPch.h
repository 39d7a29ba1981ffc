// Parsed once for every test: most of a test's build time was these headers.
#include <QtCore>
#include <QtGui>
#include <QtPrintSupport>
#include <QtSql>
#include <QtTest>
#include <QtWidgets>
#include <gtest/gtest.h>
#include <qcustomplot.h>
