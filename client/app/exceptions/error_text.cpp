/*
 * Rethrows a stored exception so that the handlers, tried from the most specific type down, choose
 * its text.
 */
#include "app/exceptions/error_text.h"

#include "app/exceptions/message_exception.h"

QString errorMessage(const std::exception_ptr& error, const QString& fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const MessageException& e) {
        return e.message();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        // An empty what() falls through to the fallback.
        if (!text.isEmpty()) {
            return text;
        }
    } catch (...) {
    }
    return fallback;
}
