#pragma once
// A value or one line of error text; the service's fallible boundaries return
// this instead of throwing so a bad request can never take the server down.
// The one result type the desktop program uses too, under the service's names.
#include "base/result.hpp"

namespace localcloud {

using quarlo::fail;
using quarlo::Result;
using Failure = quarlo::Error;
using Done = quarlo::Unit;

}  // namespace localcloud
