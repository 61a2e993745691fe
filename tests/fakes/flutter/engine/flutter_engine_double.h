// Host side of the engine double (flutter_windows.dll of the test host): the
// test host creates the engine (with a view controller, as Flutter's runner
// does, or headless), delivers Dart's messages, offers its top-level window
// messages to FlutterDesktopViewControllerHandleTopLevelWindowProc and
// destroys the registrar. Everything the plugins send reaches
// the host through the callbacks below, marked with whether it came on the
// platform thread (the thread that created the registrar), as the real
// engine requires.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "flutter_windows.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct {
  // A message the plugins sent on `channel` (an event, or the end of a stream when empty).
  void (*on_send)(const char* channel, const uint8_t* data, size_t size, bool platform_thread,
                  void* user);
  // The answer to the call that FlutterTestEngineDeliver numbered `call_id`.
  void (*on_response)(uint64_t call_id, const uint8_t* data, size_t size, bool platform_thread,
                      void* user);
  // Misuse of the engine interface: a second answer, use after destruction.
  void (*on_fault)(const char* text, void* user);
  void* user;
} FlutterTestEngineCallbacks;

// Creates the registrar, with a view on `window` when it is not null (no
// view at all when it is null).
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef
FlutterTestEngineCreateRegistrar(HWND window, const FlutterTestEngineCallbacks* callbacks);

// Creates the engine with a view controller, as a runner's
// FlutterViewController does: the view's window is a window of the engine's
// own, created as a child of the message-only parent; the runner reparents it
// into its top-level window (SetParent) after registering the plugins. The
// registrar comes from FlutterDesktopEngineGetPluginRegistrar.
FLUTTER_EXPORT FlutterDesktopViewControllerRef
FlutterTestEngineCreateViewController(const FlutterTestEngineCallbacks* callbacks);

// Delivers one message from Dart on `channel`; returns its call id (the
// answer may come at once, inside this call, or later).
FLUTTER_EXPORT uint64_t FlutterTestEngineDeliver(const char* channel, const uint8_t* data,
                                                 size_t size);

// Offers a top-level window message to the plugins' delegates; true when one
// handled it. For a host without a view controller; a runner uses
// FlutterDesktopViewControllerHandleTopLevelWindowProc.
FLUTTER_EXPORT bool FlutterTestEngineTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                        LPARAM lparam, LRESULT* result);

// Engine shutdown: runs the registrar's destruction handler (the plugins are
// destroyed), makes the messenger unavailable (every later use of the
// registrar or messenger but the reference, lock and availability calls is a
// fault) and destroys the view's window.
FLUTTER_EXPORT void FlutterTestEngineDestroyRegistrar();

// While `available` is false, FlutterDesktopMessengerIsAvailable answers
// false though the engine runs on, and every message or answer sent is a
// fault: whoever sends from another thread must ask first, inside the lock.
FLUTTER_EXPORT void FlutterTestEngineSetMessengerAvailable(bool available);

#if defined(__cplusplus)
}
#endif
