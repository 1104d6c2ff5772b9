/*
 * Steers a running drag from the source side and manages the picture shown with it. On entering a
 * target, the title of that window's parent is compared with two stored titles, and the result
 * goes into two flags on the data object. Releasing the button sets one of those flags again. The
 * object holds its own references to the data object and the image helper, so both should be set
 * before the drag image, which is handed over through them.
 */
#include "SdkDropSource.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Logging.h"
#include "dropwell/SdkDataObject.h"

namespace dropwell {

using namespace platform::com;

namespace {

constexpr int kTitleBuffer = 100;
constexpr int kDragImageSide = 90;
constexpr POINT kDragImageOffset{35, 60};
constexpr std::uint32_t kNoColorKey = 0xFFFFFFFF;

// The real path of an open folder.
std::string folderPath(int dirFd) {
    // readlink writes no terminator, so the string is built from the returned length. A failure
    // gives an empty path, which isWithin rejects for a non-empty folder.
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

// A plain prefix is not enough: with folder "/tmp", "/tmp/a" has '/' at index 4 and passes, while
// "/tmpfoo" has 'f' there and fails. The folder itself counts as within.
bool isWithin(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace

bool removeIfInTemporaryFolder(const std::filesystem::path& path) {
    if (path.empty() || !path.has_filename()) return false;
    std::error_code ec;
    // Resolved because the path it is compared with, read from /proc, has its links resolved too.
    // If the inner call fails it yields an empty path, on which canonical also fails, so one check
    // of ec covers both.
    const std::filesystem::path temp = std::filesystem::canonical(std::filesystem::temp_directory_path(ec), ec);
    if (ec) return false;
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The folder is opened once and checked where it really is; the name is then removed inside
    // that very folder, so no link swapped in between can move the removal elsewhere.
    const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool removed = false;
    const std::string name = path.filename().string();
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW examines a link itself, and unlinkat removes the link, not what it
    // points to. Directories are refused.
    if (isWithin(folderPath(dir), temp.string()) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
        removed = ::unlinkat(dir, name.c_str(), 0) == 0;
    }
    ::close(dir);
    return removed;
}

SdkDropSource* SdkDropSource::create(std::string referTitle, std::string referTitle2) {
    return new SdkDropSource(std::move(referTitle), std::move(referTitle2));
}

SdkDropSource::SdkDropSource(std::string referTitle, std::string referTitle2)
    : referTitle_(std::move(referTitle)), referTitle2_(std::move(referTitle2)) {}

SdkDropSource::~SdkDropSource() {
    DW_INFO("~SdkDropSource");
    if (helper_ != nullptr) helper_->Release();
    if (data_ != nullptr) data_->Release();
}

HRESULT SdkDropSource::QueryInterface(const platform::Guid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropSource) {
        *out = static_cast<IDropSource*>(this);
    } else if (iid == IID_IDropSourceNotify) {
        *out = static_cast<IDropSourceNotify*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t SdkDropSource::AddRef() { return ++refCount_; }

std::uint32_t SdkDropSource::Release() {
    // The count is kept in a local because the member must not be read after the delete.
    const std::uint32_t left = --refCount_;
    DW_INFO("SdkDropSource release %d", static_cast<int>(left));
    if (left == 0) delete this;
    return left;
}

// Escape is tested first, so it cancels even if the button is released at the same moment.
HRESULT SdkDropSource::QueryContinueDrag(BOOL escapePressed, std::uint32_t keyState) {
    if (escapePressed == TRUE) return DRAGDROP_S_CANCEL;
    if ((keyState & MK_LBUTTON) != 0) return S_OK;
    DW_INFO("set has drop down");
    // From here a file list may be downloaded even if the last target was refused; the
    // virtual-only flag keeps its value.
    if (data_ != nullptr) data_->setDropAllowed(true);
    return DRAGDROP_S_DROP;
}

HRESULT SdkDropSource::GiveFeedback(std::uint32_t) { return DRAGDROP_S_USEDEFAULTCURSORS; }

HRESULT SdkDropSource::DragEnterTarget(HWND target) {
    DW_INFO("DragEnterTarget");
    if (data_ == nullptr) {
        DW_ERROR("Data object == nullptr!!");
        return S_FALSE;
    }
    char title[kTitleBuffer] = {0};
    // A target without a parent leaves the title empty, and it is compared like that.
    if (const HWND parent = getParent(target)) getWindowTextA(parent, title, sizeof(title));
    const std::string current(title);
    {
        // Each lock covers a single copy, so no two are held together and none is held while
        // logging.
        std::lock_guard lock(currentMutex_);
        currentTitle_ = current;
    }
    std::string refer;
    {
        std::lock_guard lock(referMutex_);
        refer = referTitle_;
    }
    std::string refer2;
    {
        std::lock_guard lock(refer2Mutex_);
        refer2 = referTitle2_;
    }
    // The separators are the ideographic comma in the GBK code page, as the titles are.
    DW_INFO("Current Win[%s]\xA1\xA2Refer win[%s]\xA1\xA2Refer2 win[%s]", current.c_str(), refer.c_str(), refer2.c_str());
    // The match is exact, byte for byte; matching either title is enough.
    if (current == refer || current == refer2) {
        DW_INFO("Forbid doing drag!!");
        data_->setDropAllowed(false);
        data_->setVirtualOnly(true);
    } else {
        DW_INFO("Allow doing drag!!");
        data_->setDropAllowed(true);
        data_->setVirtualOnly(false);
    }
    return S_OK;
}

// The flags stay as the last entered target set them.
HRESULT SdkDropSource::DragLeaveTarget() {
    DW_INFO("DragLeaveTarget");
    return S_OK;
}

void SdkDropSource::setDragImageHelper(IDragSourceHelper2* helper) {
    if (helper != nullptr) helper->AddRef();
    if (helper_ != nullptr) helper_->Release();
    helper_ = helper;
}

void SdkDropSource::setDataObject(SdkDataObject* data) {
    // The new reference is taken before the old one is dropped, so passing the object already held
    // cannot destroy it.
    if (data != nullptr) data->AddRef();
    if (data_ != nullptr) data_->Release();
    data_ = data;
}

void SdkDropSource::setDragImage(const std::filesystem::path& path) {
    std::uint32_t error = 0;
    HBITMAP bitmap = loadBitmapFromFile(path, kDragImageSide, kDragImageSide, LR_LOADFROMFILE | LR_CREATEDIBSECTION, &error);
    if (bitmap == nullptr) {
        DW_ERROR("load bitmap error %d", static_cast<int>(error));
    } else {
        bool handedOver = false;
        BITMAP info;
        if (helper_ != nullptr && getBitmapInfo(bitmap, &info)) {
            SHDRAGIMAGE image;
            image.sizeDragImage = SIZE{info.bmWidth, info.bmHeight};
            image.ptOffset = kDragImageOffset;
            image.hbmpDragImage = bitmap;
            image.crColorKey = kNoColorKey;
            // Any result but S_OK leaves the bitmap with this method, which then deletes it.
            handedOver = helper_->InitializeFromBitmap(&image, data_) == S_OK;
        }
        if (!handedOver) deleteBitmap(bitmap);  // the helper owns it only once it took it
    }
    // Runs after a failed load as well, so a temporary image does not stay behind.
    if (!path.empty() && !removeIfInTemporaryFolder(path)) {
        DW_INFO("drag image %s left in place (not in the temporary folder)", path.c_str());
    }
}

std::string SdkDropSource::currentTitle() const {
    std::lock_guard lock(currentMutex_);
    return currentTitle_;
}

}  // namespace dropwell
