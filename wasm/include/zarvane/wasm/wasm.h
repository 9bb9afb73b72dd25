// The WebAssembly module toolkit: everything a user needs in one include.
#pragma once

#include "zarvane/wasm/body.h"
#include "zarvane/wasm/builder.h"
#include "zarvane/wasm/decoder.h"
#include "zarvane/wasm/error.h"
#include "zarvane/wasm/instr_types.h"
#include "zarvane/wasm/module.h"
#include "zarvane/wasm/printer.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/subtyping.h"
#include "zarvane/wasm/validate.h"
#include "zarvane/wasm/writer.h"
