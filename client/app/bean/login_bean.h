// Sign-in and registration: the request body and the service's answer.
#pragma once

#include "app/bean/json_mapping.h"

struct LoginRequest {
    QString email;     // the account name as typed, trimmed
    QString password;  // trimmed; never printed in clear
    QString recaptchaData;
    QString inviteCode;
    QString imei;  // the device identifier

    static constexpr const char* jsonName = "LoginRequest";
    static auto jsonFields() {
        using namespace JsonMapping;
        using L = LoginRequest;
        return std::make_tuple(required("email", &L::email), required("password", &L::password),
                               keep("recaptchaData", &L::recaptchaData),
                               keep("inviteCode", &L::inviteCode), keep("imei", &L::imei));
    }
};

struct LoginData {
    std::optional<QString> token;
    std::optional<QString> authData;  // sent back as the Authorization header

    static constexpr const char* jsonName = "LoginData";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(optional("token", &LoginData::token),
                               optional("auth_data", &LoginData::authData));
    }
};

struct LoginResponse {
    std::optional<QString> status;  // "success" marks success
    std::optional<QString> message;
    std::optional<LoginData> data;
    std::optional<Json> error;  // any JSON value; not read

    static constexpr const char* jsonName = "LoginResponse";
    static auto jsonFields() {
        using namespace JsonMapping;
        using L = LoginResponse;
        return std::make_tuple(optional("status", &L::status), optional("message", &L::message),
                               optional("data", &L::data), optional("error", &L::error));
    }
};
