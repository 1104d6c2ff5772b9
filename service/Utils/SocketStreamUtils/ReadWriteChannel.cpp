#include "Utils/SocketStreamUtils/ReadWriteChannel.h"

#include "SocketBase/SocketHandle.h"
#include "Utils/LogMacros.h"
#include "Utils/SocketStreamUtils/SocketDataReader.h"
#include "Utils/SocketStreamUtils/SocketDataWriter.h"

namespace osko {

ReadWriteChannel::ReadWriteChannel(int socketFd, std::chrono::milliseconds readTimeout) {
    if (socketFd < 0) {
        OSKO_LOG(2, "socket stream has no socket!");
        return;
    }
    m_socket = std::make_shared<SocketHandle>();
    m_socket->adopt(socketFd);
    m_writer = std::make_shared<SocketDataWriter>(m_socket, kFlushTimeout);
    m_reader = std::make_shared<SocketDataReader>(m_socket, readTimeout);
    OSKO_LOG(2, "socket stream is open!");
}

ReadWriteChannel::ReadWriteChannel(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds readTimeout) {
    if (!socket || !socket->isOpen()) {
        OSKO_LOG(2, "socket stream has no socket!");
        return;
    }
    m_socket = std::move(socket);
    m_writer = std::make_shared<SocketDataWriter>(m_socket, kFlushTimeout);
    m_reader = std::make_shared<SocketDataReader>(m_socket, readTimeout);
    OSKO_LOG(2, "socket stream is open!");
}

ReadWriteChannel::~ReadWriteChannel() { close(); }

// A closed channel has no writer: writes and flush fail without touching anything.
bool ReadWriteChannel::writeByte(std::uint8_t value) {
    if (!m_writer) {
        OSKO_LOG(2, "The Writer is NULL, excute write operation failed!");
        return false;
    }
    const auto r = m_writer->writeByte(value);
    if (r) return true;
    OSKO_LOG(2, "error during writeByte::hresult_error 0x%08x message %s", r.code, r.message.c_str());
    return false;
}

bool ReadWriteChannel::writeUInt32(std::uint32_t value) {
    if (!m_writer) {
        OSKO_LOG(2, "The Writer is NULL, excute write operation failed!");
        return false;
    }
    const auto r = m_writer->writeUInt32(value);
    if (r) return true;
    OSKO_LOG(2, "error during WriteUInt32::hresult_error 0x%08x message %s", r.code, r.message.c_str());
    return false;
}

bool ReadWriteChannel::WriteString(std::string text) {
    if (!m_writer) {
        OSKO_LOG(2, "The Writer is NULL, excute write operation failed!");
        return false;
    }
    std::uint32_t written = 0;
    const auto r = m_writer->writeString(text, written);
    if (r) return true;
    OSKO_LOG(2, "error during WriteString::hresult_error 0x%08x message %s", r.code, r.message.c_str());
    return false;
}

bool ReadWriteChannel::flush() {
    if (!m_writer) {
        OSKO_LOG(2, "The Writer is NULL, excute write operation failed!");
        return false;
    }
    std::uint32_t stored = 0;
    const auto r = m_writer->store(stored);
    if (r) return true;
    OSKO_LOG(2, "error during writer do flush::hresult_error 0x%08x message %s", r.code, r.message.c_str());
    return false;
}

std::uint8_t ReadWriteChannel::readUint8() {
    if (!m_reader) {
        OSKO_LOG(2, "The Reader is NULL, excute read operation failed!");
        return 255;
    }
    std::uint8_t value = 0;
    const auto r = m_reader->readByte(value);
    if (r) return value;
    OSKO_LOG(2, "error during reader's readUint8 Operation::hresult_error 0x%08x message %s", r.code,
             r.message.c_str());
    return 255;
}

std::uint32_t ReadWriteChannel::readUint32() {
    if (!m_reader) {
        OSKO_LOG(2, "The Reader is NULL, excute read operation failed!");
        return 0xFFFFFFFF;
    }
    std::uint32_t value = 0;
    const auto r = m_reader->readUInt32(value);
    if (r) return value;
    OSKO_LOG(2, "error during reader's readUint32 Operation::hresult_error 0x%08x message %s", r.code,
             r.message.c_str());
    return 0xFFFFFFFF;
}

std::string ReadWriteChannel::readString(std::uint32_t count) {
    if (!m_reader) {
        OSKO_LOG(2, "The Reader is NULL, excute reader's string read operation failed!");
        return std::string();
    }
    std::string value;
    const auto r = m_reader->readString(count, value);
    if (r) return value;
    OSKO_LOG(2, "error during reader's readString Operation::hresult_error 0x%08x message %s", r.code,
             r.message.c_str());
    return std::string();
}

bool ReadWriteChannel::loadUint8(std::uint8_t& loaded, std::uint32_t count) {
    if (!m_reader) {
        OSKO_LOG(2, "The Reader is NULL, excute reader's load operation failed!");
        return false;
    }
    platform::CallResult r;
    loaded = static_cast<std::uint8_t>(m_reader->load(count, r) & 0xFF);
    if (!r) {
        OSKO_LOG(2, "error during reader's loadUint8 Operation::hresult_error 0x%08x message %s", r.code,
                 r.message.c_str());
        return false;
    }
    OSKO_LOG(2, "the loaded uint8 data is %d", static_cast<int>(loaded));
    return loaded != 0;
}

bool ReadWriteChannel::loadUint32(std::uint32_t& loaded, std::uint32_t count) {
    if (!m_reader) {
        OSKO_LOG(2, "The Reader is NULL, excute reader's load operation failed!");
        return false;
    }
    platform::CallResult r;
    loaded = m_reader->load(count, r);
    if (!r) {
        OSKO_LOG(2, "error during reader's loadUint32 Operation::hresult_error 0x%08x message %s", r.code,
                 r.message.c_str());
        return false;
    }
    OSKO_LOG(2, "the loaded uint32 data is %d", static_cast<int>(loaded));
    return loaded != 0;
}

bool ReadWriteChannel::discardString(std::string) { return true; }

bool ReadWriteChannel::noOperation() { return true; }

void ReadWriteChannel::close() {
    // A reader handed out earlier stays valid as an object but answers every call as closed.
    if (m_reader) {
        m_reader->close();
        m_reader.reset();
    }
    if (m_writer) {
        m_writer->close();
        m_writer.reset();
    }
    if (m_socket) {
        m_socket->close();
        m_socket.reset();
    }
}

std::shared_ptr<SocketDataReader> ReadWriteChannel::getReaderInstance() {
    if (!m_reader) OSKO_LOG(2, "The Reader is NULL!");
    return m_reader;
}

}  // namespace osko
