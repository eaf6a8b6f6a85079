// Process-wide values fixed once at start-up: the home directory of every file the client
// writes, and the address of the core's controller.
#pragma once

#include <QString>

#include <optional>

class Constants {
 public:
  // Both throw std::logic_error naming the member when read before being set, or set twice.
  static QString homeDir();
  static void setHomeDir(const QString& dir);
  static QString rustAddr();
  static void setRustAddr(const QString& addr);

  static constexpr bool isDesktop = true;

  // The account API and website accessors (apiBaseUrl, getApiUrl, homeUrl) join this class
  // with the cloud configuration store.

 private:
  static std::optional<QString> _homeDir;
  static std::optional<QString> _rustAddr;
};
