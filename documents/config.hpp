// The record every template receives.
#pragma once

#include <string>

namespace tolvane {

struct Config {
  std::string Domain;  // the part of the address after the "@", as received
  std::string Email;   // the whole address, as received
  std::string Schema;  // never filled: every template receives it empty
};

}  // namespace tolvane
