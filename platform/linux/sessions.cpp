#include "platform/sessions.h"

namespace platform {

UserToken& UserToken::operator=(UserToken&& other) noexcept {
    if (this != &other) {
        close();
        owner_ = other.owner_;
        handle_ = other.handle_;
        other.handle_ = 0;
    }
    return *this;
}

bool UserToken::close() {
    if (handle_ == 0 || owner_ == nullptr) return false;
    const TokenHandle h = handle_;
    handle_ = 0;
    return owner_->closeToken(h);
}

std::shared_ptr<IChildProcess> createProcessAsUser(ISessions& sessions, IProcesses& processes, const UserToken& token,
                                                   const ProcessStart& what, std::uint32_t& error) {
    if (!sessions.checkProcessStart(token, error)) return nullptr;
    return processes.start(what, error);
}

}  // namespace platform
