#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace osko {
class SocketDataReader;
}

// The longest value a frame of the classic Bluetooth channel may carry. The values are short JSON
// texts (a version record, a network-share record); a phone that announces more is not trusted
// with a buffer that size, and its frame counts as a failed read.
inline constexpr std::uint32_t kTvlMaxValueLength = 64 * 1024;

// The byte channel over one accepted RFCOMM stream of the PC's service. Writes only fill an output
// buffer that flush() sends; reads take bytes that a load has brought into the reader's buffer.
// Numbers are big-endian, texts UTF-8. A failed operation logs and answers its failure value; no
// operation raises.
class IWriteReadChannel {
public:
    // One frame of the channel as the frame reader fills it: the tag byte, the 32-bit length and
    // the value, each with the number of bytes its load delivered. A new record is all zero with
    // an empty value.
    struct TVL {
        std::uint8_t tagLoadCount = 0;      // 1 when the tag arrived, 0 when the stream ended
        std::uint8_t tag = 0;
        std::uint32_t lengthLoadCount = 0;  // 4 when the whole length arrived
        std::uint32_t length = 0;
        std::uint32_t valueLoadCount = 0;
        std::string value;
    };

    // Owners hold the channel through this interface and delete it through it.
    virtual ~IWriteReadChannel() = default;

    // Appends to the output buffer; false when the channel is closed or the text is not UTF-8.
    virtual bool writeByte(std::uint8_t value) = 0;
    virtual bool writeUInt32(std::uint32_t value) = 0;
    // The text's UTF-8 bytes, without length or terminator.
    virtual bool WriteString(std::string text) = 0;
    // Sends the output buffer and waits (bounded) until the socket took all of it.
    virtual bool flush() = 0;
    // Take bytes from the reader's loaded buffer. Failure values: 255, 0xFFFFFFFF, empty text.
    virtual std::uint8_t readUint8() = 0;
    virtual std::uint32_t readUint32() = 0;
    virtual std::string readString(std::uint32_t count) = 0;
    // Load count bytes into the reader's buffer (fewer when the stream ends or the wait times
    // out); the out value gets the number delivered, cut to its width. True when that is not 0.
    virtual bool loadUint8(std::uint8_t& loaded, std::uint32_t count) = 0;
    virtual bool loadUint32(std::uint32_t& loaded, std::uint32_t count) = 0;
    virtual bool discardString(std::string text) = 0;
    virtual bool noOperation() = 0;
    // Closes the reader, the writer and the socket, in that order; a second close does nothing.
    virtual void close() = 0;
    // The reader, for callers that load bytes themselves; null once the channel is closed.
    virtual std::shared_ptr<osko::SocketDataReader> getReaderInstance() = 0;
};
