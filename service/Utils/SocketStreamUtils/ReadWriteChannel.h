#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Utils/SocketStreamUtils/IWriteReadChannel.h"

namespace osko {

class SocketHandle;
class SocketDataReader;
class SocketDataWriter;

// The channel over one accepted RFCOMM stream of the PC's service: the socket, a writer over its
// output and a reader over its input, all three owned and released by close(). Used by one thread
// at a time (the connection's flow).
class ReadWriteChannel final : public IWriteReadChannel {
public:
    // How long a load waits for the phone: far longer than a phone takes to join the PC's network
    // and answer, short enough that a silent phone does not hold the connection for ever.
    static constexpr std::chrono::milliseconds kDefaultReadTimeout{120000};
    // How long a flush waits for a phone that stopped reading.
    static constexpr std::chrono::milliseconds kFlushTimeout{30000};

    // Takes over socketFd, the connected stream socket of the accepted connection (closed with the
    // channel). A negative descriptor gives a channel that is closed from the start.
    explicit ReadWriteChannel(int socketFd, std::chrono::milliseconds readTimeout = kDefaultReadTimeout);
    // Over a socket that the caller shares: closing the handle from another thread (a service that
    // stops) ends a waiting load or flush at once. A null or closed handle gives a closed channel.
    ReadWriteChannel(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds readTimeout);
    ~ReadWriteChannel() override;
    ReadWriteChannel(const ReadWriteChannel&) = delete;
    ReadWriteChannel& operator=(const ReadWriteChannel&) = delete;

    bool writeByte(std::uint8_t value) override;
    bool writeUInt32(std::uint32_t value) override;
    bool WriteString(std::string text) override;
    bool flush() override;
    std::uint8_t readUint8() override;
    std::uint32_t readUint32() override;
    std::string readString(std::uint32_t count) override;
    bool loadUint8(std::uint8_t& loaded, std::uint32_t count) override;
    bool loadUint32(std::uint32_t& loaded, std::uint32_t count) override;
    bool discardString(std::string text) override;
    bool noOperation() override;
    void close() override;
    std::shared_ptr<SocketDataReader> getReaderInstance() override;

private:
    std::shared_ptr<SocketHandle> m_socket;
    std::shared_ptr<SocketDataWriter> m_writer;
    std::shared_ptr<SocketDataReader> m_reader;
};

}  // namespace osko
