#pragma once

// Symbols the add-on's module exports to its host.
#define DROPWELL_EXPORT __attribute__((visibility("default")))
