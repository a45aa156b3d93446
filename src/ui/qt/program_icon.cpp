/*
 * Builds one application icon from seven square PNG resources, 16 to 256 pixels wide.
 */
#include "program_icon.h"

namespace qtc::ui {

QIcon ProgramIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/qtc3300-fwupdate-%1.png").arg(size),
                     QSize(size, size));
    }
    return icon;
}

}  // namespace qtc::ui
