#include "graph/TGraphView.h"

TGraphView::TGraphView(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("GraphView"));
    setWindowTitle(QStringLiteral("График"));
    resize(800, 500);
}

void TGraphView::FormCloseQuery(bool &canClose)
{
    canClose = true;
}
