// The Windows embedding's C interface, as far as plugins use it (stand-in).
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopView* FlutterDesktopViewRef;

// Called for every message of the top-level window; returning true marks the
// message handled with *result as its value.
typedef bool (*FlutterDesktopWindowProcCallback)(HWND hwnd, UINT message, WPARAM wparam,
                                                 LPARAM lparam, void* user_data, LRESULT* result);

FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

FLUTTER_EXPORT FlutterDesktopViewRef
FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

#if defined(__cplusplus)
}
#endif
