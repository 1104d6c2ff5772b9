#pragma once

// OskoMtpUtil: raw MTP operations, with or without a data phase, on a USB-attached phone.
// The one exported interface of the shared library libOskoMtpUtil.so.
//
// The library reaches the phone through the portable-device layer of the platform the program has
// installed (platform::current().portableDevices): a program installs its platform before it opens
// a device.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mtp_dataset.h"

#define OSKO_MTP_API __attribute__((visibility("default")))

// The outcome of one operation. getResponseCode() is the device's MTP response code (0x2001 OK);
// 0 means no response came from the device, which no device answers, so a caller can tell a missing
// answer from any answer. A response belongs to its caller, who gives it back with release().
class OSKO_MTP_API IMtpResponse {
public:
    IMtpResponse() = default;
    IMtpResponse(const IMtpResponse&) = default;
    IMtpResponse(IMtpResponse&&) = default;
    IMtpResponse& operator=(const IMtpResponse&) = default;
    IMtpResponse& operator=(IMtpResponse&&) = default;

    virtual std::uint16_t getResponseCode() const = 0;
    virtual std::uint32_t getParam1() const = 0;
    virtual std::uint32_t getParam2() const = 0;
    virtual std::uint32_t getParam3() const = 0;
    virtual std::uint32_t getParam4() const = 0;
    // The response's own copy of the data the device sent; null when there is none.
    virtual const std::uint8_t* getData() const = 0;
    virtual int getDataLength() const = 0;
    // Frees the response; it must not be used afterwards.
    virtual void release() = 0;

protected:
    // Responses are freed with release(), never deleted through this interface.
    ~IMtpResponse() = default;
};

// The command object: one open device at a time, one operation at a time (calls from several
// threads take turns).
class OSKO_MTP_API IMtpCommand {
public:
    IMtpCommand() = default;
    IMtpCommand(const IMtpCommand&) = default;
    IMtpCommand(IMtpCommand&&) = default;
    IMtpCommand& operator=(const IMtpCommand&) = default;
    IMtpCommand& operator=(IMtpCommand&&) = default;

    // The interface ids of the portable devices present now (printed on standard output too).
    virtual std::vector<std::string> listDevices() = 0;
    // The id of the device at index in the present list; empty when there is none.
    virtual std::string getDeviceId(int index) = 0;
    // Opens the device (closing the one open before); a device that refuses read-write access is
    // opened read-only. False when it cannot be opened.
    virtual bool openDevice(const char* pnpDeviceId) = 0;
    // As openDevice, but false at once, with nothing changed, while a device is open.
    virtual bool openDeviceIfClosed(std::string pnpDeviceId) = 0;
    virtual bool isOpened() = 0;
    // Closes the open device (its session ends and its interface is free for others).
    virtual void closeDevice() = 0;
    // Runs one operation on the open device. params null: the five parameters 10, 0, 0, 0, 0.
    // The data goes to the device for an operation that writes. The result is a new response, or
    // null when the operation was not started (or a read brought no data); a response with code 0
    // when no device is open, the data phase failed or no response came.
    virtual IMtpResponse* execute(int opcode, const std::uint32_t* params, int paramCount, const std::uint8_t* data,
                                  int dataLength) = 0;
    // From any thread, while another runs execute: the operation under way on the open device ends
    // at once (its result is as if no response came), and so does every later one until a device is
    // opened again. Without an open device it does nothing.
    virtual void cancelOperation() = 0;

protected:
    // The command object lives as long as the process.
    ~IMtpCommand() = default;
};

// A device's DeviceInfo dataset (the data of GetDeviceInfo, 0x1001): standardVersion,
// vendorExtensionId, vendorExtensionVersion, vendorExtensionDesc, functionalMode,
// operationsSupported, eventsSupported, devicePropertiesSupported, captureFormats, playbackFormats,
// manufacturer, model, deviceVersion, serialNumber; texts as UTF-8.
class OSKO_MTP_API IMtpDeviceInfo : public platform::mtp::DeviceInfo {
public:
    // All fourteen fields were in the data. A field the data ends inside of, and every field after
    // it, stay empty.
    bool complete = false;

    bool supportsOperation(std::uint16_t opcode) const;

    // Reads the dataset; nothing is read past length. No data or a length of 0 or less: all empty.
    static IMtpDeviceInfo fromDataset(const std::uint8_t* data, int length);
};

class OSKO_MTP_API MtpClassFactory {
public:
    // The process's one command object, made on the first call.
    static IMtpCommand* getMtpCommand();
};

// A response that releases itself.
struct MtpResponseRelease {
    void operator()(IMtpResponse* response) const {
        if (response) response->release();
    }
};
using MtpResponsePtr = std::unique_ptr<IMtpResponse, MtpResponseRelease>;
