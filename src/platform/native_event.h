#pragma once

// The concrete event of the platform the program is built for, for code that makes its
// own events directly (the emulator, test doubles).
#if defined(QTC_NULL_PLATFORM)
#include "platform/null/event_null.h"
namespace qtc::platform {
using NativeEvent = NullEvent;
}
#elif defined(_WIN32)
#include "platform/windows/event_windows.h"
namespace qtc::platform {
using NativeEvent = WindowsEvent;
}
#else
#include "platform/linux/event_linux.h"
namespace qtc::platform {
using NativeEvent = LinuxEvent;
}
#endif
