#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "platform/com_stream.h"

// What every counted object of one interface does alike: its reference count and its
// QueryInterface table.
namespace platform::com {

// QueryInterface over a table: IUnknown and the interfaces listed answer with `self` (a reference
// is taken), anything else E_NOINTERFACE.
template <typename Interface>
HRESULT answerQuery(Interface* self, const Guid& iid, void** out, std::initializer_list<Guid> iids) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || std::find(iids.begin(), iids.end(), iid) != iids.end()) {
        self->AddRef();
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// An object of one interface, made with one reference and freed at the last Release.
template <typename Interface>
class RefCounted : public Interface {
public:
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    RefCounted() = default;
    ~RefCounted() override = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

}  // namespace platform::com
