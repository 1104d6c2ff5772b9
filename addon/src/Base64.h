#pragma once

#include <string>

#include "AddonExport.h"

// The add-on's Base64 codec (standard alphabet, "=" padding), exported from the module.
class DROPWELL_EXPORT Base64 {
public:
    // Appends the Base64 text of the first length bytes to output; length 0 appends nothing.
    static void base64_encode(const unsigned char* bytes, unsigned int length, std::string& output);
    // Appends the decoded bytes to output. Decoding stops at the first "=" or at the first
    // character outside the alphabet; a last group of 2 or 3 characters gives 1 or 2 bytes, a
    // single left-over character nothing.
    static void base64_decode(const std::string& text, std::string& output);
};
