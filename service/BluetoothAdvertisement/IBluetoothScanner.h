#pragma once

class IDeviceManager;

// The PC's BLE scanner as the service loop and the scan commands drive it. The scanning flag is
// set while a client's scan command runs (the loop then does not start the scanner by itself); the
// auto-scan flag asks the loop for its one-time start.
class IBluetoothScanner {
public:
    virtual void start() = 0;
    // Stops the watcher; with clearAll also empties the listener's registry and tells the
    // registry's observers.
    virtual void stop(bool clearAll) = 0;
    virtual bool getScanningFlag() = 0;
    virtual void setScanningFlag(bool flag) = 0;
    virtual bool getAutoScanFlag() = 0;
    virtual void setAutoScanFlag(bool flag) = 0;
    // The registry that receives the scanned phones; not owned.
    virtual void setListener(IDeviceManager* listener) = 0;

protected:
    ~IBluetoothScanner() = default;
};
