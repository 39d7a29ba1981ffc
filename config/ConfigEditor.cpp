#include "config/ConfigEditor.h"
#include "app/TForm1.h"

ConfigEditor::ConfigEditor(TForm1 &form, QWidget *sheet) : QObject(sheet), form_(form), sheet_(sheet) {}

void ConfigEditor::HideProperties() {}
