#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "platform/ole.h"

namespace dropwell {

class SdkDataObject;

// The titles of the product's own windows (its phone-screen window, and the window named after
// the product), in the GBK code page as the window functions give them: a drop over them never
// downloads the files as a list.
inline constexpr const char* kPhoneScreenTitle = "\xCA\xD6\xBB\xFA\xC6\xC1\xC4\xBB";  // 手机屏幕
inline constexpr const char* kProductWindowTitle = "Ferrin";

// The drop source of a drag: ends the drag on Esc or when the button is let go, sets the drag
// image, and watches the windows the pointer enters so that the product's own windows never make
// the data object download its file list.
class SdkDropSource final : public platform::com::IDropSource, public platform::com::IDropSourceNotify {
public:
    // A new drop source with one reference; titles in the ANSI code page.
    static SdkDropSource* create(std::string referTitle, std::string referTitle2);

    platform::com::HRESULT QueryInterface(const platform::Guid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::com::HRESULT QueryContinueDrag(platform::com::BOOL escapePressed, std::uint32_t keyState) override;
    platform::com::HRESULT GiveFeedback(std::uint32_t effect) override;
    platform::com::HRESULT DragEnterTarget(platform::com::HWND target) override;
    platform::com::HRESULT DragLeaveTarget() override;

    // The drag-image helper (a reference is taken; may be null).
    void setDragImageHelper(platform::com::IDragSourceHelper2* helper);
    // The drag's data object (a reference is held while the drop source lives; null for a text
    // drag's source, which never withholds anything).
    void setDataObject(SdkDataObject* data);
    // Loads the bitmap at path (90 x 90) as the drag image. The file is deleted afterwards, whether
    // or not it loaded, but only when it lies in the temporary folder.
    void setDragImage(const std::filesystem::path& path);

    std::string currentTitle() const;

private:
    SdkDropSource(std::string referTitle, std::string referTitle2);
    ~SdkDropSource();

    std::atomic<std::uint32_t> refCount_{1};
    mutable std::mutex currentMutex_;
    std::string currentTitle_;
    mutable std::mutex referMutex_;
    std::string referTitle_;
    mutable std::mutex refer2Mutex_;
    std::string referTitle2_;
    platform::com::IDragSourceHelper2* helper_ = nullptr;
    SdkDataObject* data_ = nullptr;
};

// Deletes path when it lies in the temporary folder (or below it); anything elsewhere is left
// alone, and a link is removed itself, never what it points to. True when a file was removed.
bool removeIfInTemporaryFolder(const std::filesystem::path& path);

}  // namespace dropwell
