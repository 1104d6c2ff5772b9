/*
 * Ends a client's part of the log with a ruler, after the derived destructor has run.
 */
#include "BluetoothConnect/IBluetoothClient.h"

#include "Utils/LogMacros.h"

IBluetoothClient::~IBluetoothClient() { OSKO_LOG(2, "  =============================="); }
