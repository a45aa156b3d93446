#pragma once

#include <QIcon>

namespace qtc::ui {

// The program's icon (resource 128), in every size it is drawn in.
QIcon ProgramIcon();

}  // namespace qtc::ui
