#pragma once

// One connection dialogue with a phone that reached the PC by itself. start() runs the whole
// dialogue on the calling thread and answers whether the phone was handed to its PC client.
class IConnectFlow {
public:
    // Owners keep a flow through this interface and delete it through it.
    virtual ~IConnectFlow() = default;

    virtual bool start() = 0;
    // The flow's own state code; no caller reads it (0).
    virtual int flowState() = 0;
};
