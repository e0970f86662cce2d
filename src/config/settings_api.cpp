#include "config/settings_api.h"

#include <new>

#include "base/logger.h"
#include "config/context.h"
#include "config/settings_exception.h"

namespace settings {

namespace {

using settings_impl::Context;

// Runs `body` and turns whatever it throws into a status code.
template <class F>
int guarded(F&& body) noexcept {
    try {
        body();
        return status::Ok;
    } catch (const Exception& e) {
        return e.code();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return status::Unexpected;
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
        return status::Unexpected;
    }
}

Context* ctx(ContextHandle h) { return static_cast<Context*>(h); }
settings_impl::ConfigValidator* validator(ValidatorHandle h) {
    return static_cast<settings_impl::ConfigValidator*>(h);
}
settings_impl::IKeyMapper* mapper(KeyMapperHandle h) {
    return static_cast<settings_impl::KeyMapperChain*>(h);
}
settings_impl::ValidatorBuilder* vbuilder(ValidatorBuilderHandle h) {
    return static_cast<settings_impl::ValidatorBuilder*>(h);
}
settings_impl::KeyMapperBuilder* kbuilder(KeyMapperBuilderHandle h) {
    return static_cast<settings_impl::KeyMapperBuilder*>(h);
}

ContextHandle createContext() {
    try {
        return new Context();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return nullptr;
    }
}

int destroyContext(ContextHandle h) {
    return guarded([&] { delete ctx(h); });
}

int getSystemConfigPath(ContextHandle h, const char** path) {
    if (h == nullptr || path == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *path = ctx(h)->systemConfigPath().c_str(); });
}

int parseFile(ContextHandle h, const char* path, ValidatorHandle v, KeyMapperHandle m,
              bool stopOnError, bool allowKeyWithoutValue) {
    // An empty path counts as none: the caller had no file to read.
    if (h == nullptr || path == nullptr || path[0] == '\0') {
        return status::NullArgument;
    }
    return guarded(
        [&] { ctx(h)->parseFile(path, validator(v), mapper(m), stopOnError, allowKeyWithoutValue); });
}

int parseString(ContextHandle h, const char* text, ValidatorHandle v, KeyMapperHandle m,
                bool stopOnError, bool allowKeyWithoutValue) {
    if (h == nullptr || text == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] {
        ctx(h)->parseString(text, validator(v), mapper(m), stopOnError, allowKeyWithoutValue);
    });
}

int merge(ContextHandle h, ContextHandle other) {
    if (h == nullptr || other == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { ctx(h)->merge(*ctx(other)); });
}

int getErrorLines(ContextHandle h, const std::size_t** first, std::size_t* count) {
    if (h == nullptr || first == nullptr || count == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] {
        const auto& lines = ctx(h)->errorLines();
        *first = lines.empty() ? nullptr : lines.data();
        *count = lines.size();
    });
}

int saveToFile(ContextHandle h, const char* path) {
    if (h == nullptr || path == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { ctx(h)->saveToFile(path); });
}

int isEmpty(ContextHandle h, bool* empty) {
    if (h == nullptr || empty == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *empty = ctx(h)->config().empty(); });
}

int isEqual(ContextHandle h, ContextHandle other, bool* equal) {
    if (h == nullptr || other == nullptr || equal == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *equal = ctx(h)->config().equals(ctx(other)->config()); });
}

int enumerate(ContextHandle h, EnumerateFn fn, void* userData) {
    if (h == nullptr || fn == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] {
        const auto keys = ctx(h)->config().keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            fn(h, keys.size(), i, keys[i].c_str(), userData);
        }
    });
}

int getString(ContextHandle h, const char* key, const char** value) {
    if (h == nullptr || key == nullptr || value == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *value = ctx(h)->config().getString(key); });
}

int getBool(ContextHandle h, const char* key, bool* value) {
    if (h == nullptr || key == nullptr || value == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] {
        const auto& config = ctx(h)->config();
        *value = config.hasValue(key) ? config.getBool(key) : true;
    });
}

int getInt(ContextHandle h, const char* key, int* value) {
    if (h == nullptr || key == nullptr || value == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *value = ctx(h)->config().getInt(key); });
}

int getDouble(ContextHandle h, const char* key, double* value) {
    if (h == nullptr || key == nullptr || value == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *value = ctx(h)->config().getDouble(key); });
}

int removeKey(ContextHandle h, const char* key) {
    if (h == nullptr || key == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { ctx(h)->removeKey(key); });
}

int freeValidator(ValidatorHandle v) {
    return guarded([&] { delete validator(v); });
}

ValidatorBuilderHandle createValidatorBuilder() {
    return new (std::nothrow) settings_impl::ValidatorBuilder();
}

int freeValidatorBuilder(ValidatorBuilderHandle b) {
    return guarded([&] { delete vbuilder(b); });
}

int buildValidator(ValidatorBuilderHandle b, ValidatorHandle* out) {
    if (b == nullptr || out == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *out = vbuilder(b)->build().release(); });
}

int addTypedKey(ValidatorBuilderHandle b, const char* key, int typeCode) {
    if (b == nullptr || key == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { vbuilder(b)->addTypeKey(key, typeCode); });
}

int addStringKey(ValidatorBuilderHandle b, const char* key) {
    return addTypedKey(b, key, settings_impl::type::String);
}
int addIntKey(ValidatorBuilderHandle b, const char* key) {
    return addTypedKey(b, key, settings_impl::type::Int);
}
int addBoolKey(ValidatorBuilderHandle b, const char* key) {
    return addTypedKey(b, key, settings_impl::type::Bool);
}
int addDoubleKey(ValidatorBuilderHandle b, const char* key) {
    return addTypedKey(b, key, settings_impl::type::Double);
}

int setAllowUnknownKeys(ValidatorBuilderHandle b, bool allow) {
    if (b == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { vbuilder(b)->setAllowUnknownKeys(allow); });
}

int addFixedValues(ValidatorBuilderHandle b, const char* key, const FixedValueEntry* values,
                   std::size_t count) {
    if (b == nullptr || key == nullptr || (values == nullptr && count > 0)) {
        return status::NullArgument;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i].text == nullptr) {
            return status::NullArgument;
        }
    }
    return guarded([&] {
        std::vector<settings_impl::FixedValue> list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back({values[i].text, values[i].value, values[i].flags});
        }
        vbuilder(b)->addFixedValues(key, list);
    });
}

int addDirnameKey(ValidatorBuilderHandle b, const char* key, bool allowRelative) {
    if (b == nullptr || key == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { vbuilder(b)->addDirnameKey(key, allowRelative); });
}

int freeKeyMapper(KeyMapperHandle m) {
    return guarded([&] { delete static_cast<settings_impl::KeyMapperChain*>(m); });
}

KeyMapperBuilderHandle createKeyMapperBuilder() {
    return new (std::nothrow) settings_impl::KeyMapperBuilder();
}

int freeKeyMapperBuilder(KeyMapperBuilderHandle b) {
    return guarded([&] { delete kbuilder(b); });
}

int buildKeyMapper(KeyMapperBuilderHandle b, KeyMapperHandle* out) {
    if (b == nullptr || out == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { *out = kbuilder(b)->build().release(); });
}

int addKeyMapping(KeyMapperBuilderHandle b, const char* from, const char* to, bool caseSensitive) {
    if (b == nullptr || from == nullptr || to == nullptr) {
        return status::NullArgument;
    }
    return guarded([&] { kbuilder(b)->addMapping(from, to, caseSensitive); });
}

constexpr settings_api kApi = {
    createContext,        destroyContext,       getSystemConfigPath, parseFile,
    parseString,          merge,                getErrorLines,       saveToFile,
    isEmpty,              isEqual,              enumerate,           getString,
    getBool,              getInt,               getDouble,           removeKey,
    freeValidator,        createValidatorBuilder, freeValidatorBuilder, buildValidator,
    addStringKey,         addIntKey,            addBoolKey,          addDoubleKey,
    setAllowUnknownKeys,  addFixedValues,       addDirnameKey,       freeKeyMapper,
    createKeyMapperBuilder, freeKeyMapperBuilder, buildKeyMapper,    addKeyMapping,
};

}  // namespace

Exception::Exception(int code)
    : std::runtime_error("settings error " + std::to_string(code)), code_(code) {}

Exception::Exception(int code, const std::string& detail)
    : std::runtime_error("settings error " + std::to_string(code) + ": " + detail), code_(code) {}

const settings_api& getSettingsApi() noexcept { return kApi; }

}  // namespace settings
