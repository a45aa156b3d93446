/*
 * Delivers the system's device-change notices to registered sinks. The first registration starts a
 * thread that owns a message-only window; WindowProc gets WM_DEVICECHANGE there and passes it to
 * OnDeviceChange, which finds the registration and calls notices_. A handle registration has its
 * own system watch, while interface registrations share one that is counted. mutex_ guards the
 * maps, the shared watch and its count, and is not held while notices_ delivers or removes.
 */
#include <future>

#include "platform/trace.h"
#include "platform/windows/hid_windows.h"

namespace qtc::platform {
namespace {

constexpr const char* kWindowClass = "QTC3300NoticeWindow";

}  // namespace

// Starts no thread and makes no window; EnsureWindow does both at the first registration.
WindowsHidSystem::WindowsHidSystem(const HidSystemCalls& calls) : calls_(calls) {}

WindowsHidSystem::~WindowsHidSystem() {
    {
        // Watches end before the window they post to. The lock is dropped before the join below,
        // since the window thread may be waiting for it in Watched or OnDeviceChange and could
        // then not finish.
        std::lock_guard lock(mutex_);
        for (const auto& [watch, registration] : handle_watches_) {
            calls_.unregister_notification(watch);
        }
        handle_watches_.clear();
        watched_handles_.clear();
        by_registration_.clear();
        if (interface_watch_) calls_.unregister_notification(interface_watch_);
        interface_watch_ = nullptr;
    }
    // Posted, because only the thread that made a window may destroy it. WM_CLOSE leads to
    // DestroyWindow, WM_DESTROY and PostQuitMessage, which ends RunWindow and lets the join
    // return.
    if (const HWND window = window_.load()) ::PostMessageA(window, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
}

// Called with mutex_ held.
bool WindowsHidSystem::EnsureWindow() {
    if (window_.load()) return true;
    if (thread_.joinable()) return false;  // tried once: no window could be made
    // Carries the window, or null, back to the caller, who waits with mutex_ held. That cannot
    // deadlock as long as the thread takes no lock before it answers.
    std::promise<HWND> made;
    auto window = made.get_future();
    // The promise goes with the thread: it is still in use when the answer arrives here.
    try {
        thread_ = std::thread([this, made = std::move(made)]() mutable {
            WNDCLASSA window_class{};
            window_class.lpfnWndProc = &WindowsHidSystem::WindowProc;
            window_class.hInstance = ::GetModuleHandleA(nullptr);
            window_class.lpszClassName = kWindowClass;
            ::RegisterClassA(&window_class);  // fails harmlessly when a second system has
            // HWND_MESSAGE makes a window that is not shown and gets no general broadcasts, so the
            // device notices come from the registered watches.
            HWND handle = ::CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, window_class.hInstance, nullptr);
            // Messages sent during creation come before this pointer is set, so WindowProc must
            // allow for a null one.
            if (handle)
                ::SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            // Stored before the answer, as the registering thread reads window_ as soon as
            // EnsureWindow returns.
            window_.store(handle);
            made.set_value(handle);
            // Without a window the thread ends here but stays joinable, which is how EnsureWindow
            // knows that it has already tried.
            if (handle) RunWindow();
        });
    } catch (const std::system_error&) {
        // No thread was started, so thread_ is not joinable and a later registration tries again.
        return false;
    }
    return window.get() != nullptr;
}

void WindowsHidSystem::RunWindow() {
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error; the loop ends on both.
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
}

LRESULT CALLBACK WindowsHidSystem::WindowProc(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsHidSystem*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
        case WM_DEVICECHANGE:
            if (!self) return TRUE;
            // A "safe removal" asked for while an update holds the device would leave the
            // controller half written: refused, as a program with the device open may.
            if (wparam == DBT_DEVICEQUERYREMOVE &&
                self->Watched(reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam))) {
                Trace(TraceArea::kPlatform, TraceLevel::kInfo,
                      "a removal of a device in use refused");
                return BROADCAST_QUERY_DENY;
            }
            self->OnDeviceChange(wparam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam));
            return TRUE;
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcA(window, message, wparam, lparam);
    }
}

bool WindowsHidSystem::Watched(const DEV_BROADCAST_HDR* header) {
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_HANDLE) return false;
    const auto* notice = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header);
    std::lock_guard lock(mutex_);
    // The watch is looked up first; a notice whose watch is not known can still match by the
    // device handle it carries, zero excepted.
    if (watched_handles_.contains(notice->dbch_hdevnotify)) return true;
    const auto handle = reinterpret_cast<PlatformHandle>(notice->dbch_handle);
    for (const auto& [watch, watched] : watched_handles_) {
        if (handle != 0 && watched == handle) return true;
    }
    return false;
}

void WindowsHidSystem::OnDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) {
    if (header == nullptr) return;
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        notices_.InterfaceEvent(static_cast<std::uint32_t>(event));
        return;
    }
    if (header->dbch_devicetype != DBT_DEVTYP_HANDLE || event != DBT_DEVICEREMOVECOMPLETE) return;
    const auto* notice = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header);
    // Zero stands for "not found"; the Register methods return it only on failure.
    NoticeRegistration registration = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = handle_watches_.find(notice->dbch_hdevnotify);
        if (found != handle_watches_.end()) registration = found->second;
    }
    // Delivered outside the lock: the sink may end its own registration.
    if (registration != 0) {
        notices_.DeliverRemoval(registration);
    } else {
        // No registration has this watch, so the notice is passed on by its device handle.
        notices_.HandleRemoved(reinterpret_cast<PlatformHandle>(notice->dbch_handle));
    }
}

NoticeRegistration WindowsHidSystem::RegisterHandleNotice(PlatformHandle handle, NoticeSink sink) {
    if (handle == 0 || !sink) return 0;
    // Held until the maps are filled. A removal that arrives right after the watch is made waits
    // for the lock in OnDeviceChange and then finds its registration.
    std::lock_guard lock(mutex_);
    if (!EnsureWindow()) return 0;
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = reinterpret_cast<HANDLE>(handle);
    HDEVNOTIFY watch =
        calls_.register_notification(window_.load(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (watch == nullptr) return 0;
    const NoticeRegistration registration = notices_.AddHandle(handle, std::move(sink));
    if (registration == 0) {
        // Undoes the watch, so that none is left without a registration.
        calls_.unregister_notification(watch);
        return 0;
    }
    handle_watches_[watch] = registration;
    by_registration_[registration] = watch;
    watched_handles_[watch] = handle;
    return registration;
}

NoticeRegistration WindowsHidSystem::RegisterInterfaceNotice(NoticeSink sink) {
    if (!sink) return 0;
    std::lock_guard lock(mutex_);
    if (!EnsureWindow()) return 0;
    // One watch of every interface class serves all interface registrations: one
    // system notice is one notice to each of them.
    if (interface_watch_ == nullptr) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        interface_watch_ = calls_.register_notification(
            window_.load(), &filter,
            DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
        if (interface_watch_ == nullptr) return 0;
    }
    const NoticeRegistration registration = notices_.AddInterface(std::move(sink));
    // Counts the users of the shared watch; UnregisterNotice ends the watch when the count returns
    // to zero.
    if (registration != 0) ++interface_registrations_;
    return registration;
}

// Gives null for an interface registration too, since those have no watch of their own.
HDEVNOTIFY WindowsHidSystem::WatchOf(NoticeRegistration registration) {
    std::lock_guard lock(mutex_);
    const auto found = by_registration_.find(registration);
    return found == by_registration_.end() ? nullptr : found->second;
}

bool WindowsHidSystem::UnregisterNotice(NoticeRegistration registration) {
    // Stays null for an interface registration or an unknown number; `removed` tells the two apart
    // below.
    HDEVNOTIFY watch = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto found = by_registration_.find(registration);
        if (found != by_registration_.end()) {
            watch = found->second;
            handle_watches_.erase(watch);
            watched_handles_.erase(watch);
            by_registration_.erase(found);
        }
    }
    // Done without mutex_, as is Remove: a sink under way may need the lock to finish, and Remove
    // waits for that sink.
    if (watch) calls_.unregister_notification(watch);
    // After the watch is gone no new delivery starts; Remove waits for one under way.
    const bool removed = notices_.Remove(registration);
    if (removed && watch == nullptr) {
        std::lock_guard lock(mutex_);
        // With two interface registrations the first removal takes the count from 2 to 1 and keeps
        // the watch; the second takes it to 0 and ends it.
        if (interface_registrations_ > 0 && --interface_registrations_ == 0 && interface_watch_) {
            calls_.unregister_notification(interface_watch_);
            interface_watch_ = nullptr;
        }
    }
    return removed;
}

}  // namespace qtc::platform
