/*
 * Holds the shared error's UTF-8 conversion and the interface's out-of-line destructor.
 */
#include "app/platform/system_proxy.h"

SystemProxyError::SystemProxyError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

SystemProxy::~SystemProxy() = default;
