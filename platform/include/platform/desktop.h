#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ole.h"

// The user's desktop as a drag source meets it: the drag itself (DoDragDrop), the drag-image
// helper, windows and their titles, message boxes, and bitmaps loaded from files. An X11 display
// is one (platform::x11::X11Desktop); platform::sim::SimDesktop is a scripted one.
namespace platform::com {

// ---- windows ----
struct Window {
    std::string title;        // UTF-8
    Window* parent = nullptr;
};

// GetParent: nullptr for a top-level window or no window.
HWND getParent(HWND window);
// GetWindowTextA: the title in the ANSI code page, cut to bufferSize - 1 bytes and NUL-ended;
// returns the bytes copied (0 for no window).
int getWindowTextA(HWND window, char* buffer, int bufferSize);

// ---- bitmaps ----
struct Bitmap;
using HBITMAP = Bitmap*;

inline constexpr std::uint32_t IMAGE_BITMAP = 0;
inline constexpr std::uint32_t LR_LOADFROMFILE = 0x0010;
inline constexpr std::uint32_t LR_CREATEDIBSECTION = 0x2000;

inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;

// BITMAP, as GetObjectA fills it for a bitmap.
struct BITMAP {
    std::int32_t bmType = 0;
    std::int32_t bmWidth = 0;
    std::int32_t bmHeight = 0;
    std::int32_t bmWidthBytes = 0;
    std::uint16_t bmPlanes = 1;
    std::uint16_t bmBitsPixel = 0;
};

// LoadImageA with LR_LOADFROMFILE for a Windows bitmap file (.bmp). cx, cy: the size the image is
// made (0 keeps the file's). nullptr with *error set (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_INVALID_DATA for what is no readable bitmap) on failure. Only regular files are read, at
// most 64 MiB.
HBITMAP loadBitmapFromFile(const std::filesystem::path& path, int cx, int cy, std::uint32_t flags,
                           std::uint32_t* error);
// GetObjectA: false for no bitmap.
bool getBitmapInfo(HBITMAP bitmap, BITMAP* info);
// DeleteObject.
bool deleteBitmap(HBITMAP bitmap);

// ---- the drag-image helper ----
inline constexpr Guid CLSID_DragDropHelper = *Guid::parse("4657278A-411B-11D2-839A-00C04FD918D0");
inline constexpr Guid IID_IDragSourceHelper = *Guid::parse("DE5BF786-477A-11D2-839D-00C04FD918D0");
inline constexpr Guid IID_IDragSourceHelper2 = *Guid::parse("83E07D0D-0C5F-4163-BF1A-60B274051E40");
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

struct SIZE {
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};
struct POINT {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct SHDRAGIMAGE {
    SIZE sizeDragImage;
    POINT ptOffset;
    HBITMAP hbmpDragImage = nullptr;  // the helper owns it once InitializeFromBitmap succeeded
    std::uint32_t crColorKey = 0;
};

class IDragSourceHelper : public IUnknown {
public:
    virtual HRESULT InitializeFromBitmap(const SHDRAGIMAGE* image, IDataObject* data) = 0;
    virtual HRESULT InitializeFromWindow(HWND window, POINT* point, IDataObject* data) = 0;
};

class IDragSourceHelper2 : public IDragSourceHelper {
public:
    virtual HRESULT SetFlags(std::uint32_t flags) = 0;
};

// ---- the desktop ----
inline constexpr std::uint32_t MB_OK = 0x0;
inline constexpr int IDOK = 1;

class IDesktop {
public:
    virtual ~IDesktop() = default;

    // DoDragDrop: runs the drag on the calling thread (which must have OLE initialised) until the
    // source drops or cancels. Answers DRAGDROP_S_DROP or DRAGDROP_S_CANCEL, with the effect the
    // target chose (DROPEFFECT_NONE when nothing took the drop).
    virtual HRESULT doDragDrop(IDataObject* data, IDropSource* source, std::uint32_t okEffects,
                               std::uint32_t* effect) = 0;
    // CoCreateInstance of an in-process class (here: the drag-image helper).
    virtual HRESULT createInstance(const Guid& clsid, const Guid& iid, void** out) = 0;
    // MessageBoxA: modal on the calling thread; the texts are in the ANSI code page.
    virtual int messageBox(HWND owner, std::string_view text, std::string_view caption, std::uint32_t type) = 0;
    // Why the last doDragDrop that failed could not run (empty when none did).
    virtual std::string lastError() const { return {}; }
};

}  // namespace platform::com
