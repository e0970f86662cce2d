#pragma once
// The settings library's flat function table. Every function returns a
// status code (settings::status) and never throws: 300 for a null required
// argument, a settings::Exception's code, 200 for anything else, 0 on
// success.

#include <cstddef>

namespace settings {

struct FixedValueEntry {
    const char* text;
    int value;
    unsigned flags;  // 1 case-sensitive, 2 store the entry's text
};

using ContextHandle = void*;
using ValidatorHandle = void*;
using ValidatorBuilderHandle = void*;
using KeyMapperHandle = void*;
using KeyMapperBuilderHandle = void*;

using EnumerateFn = void (*)(ContextHandle context, std::size_t keyCount, std::size_t index,
                             const char* key, void* userData);

struct settings_api {
    ContextHandle (*createContext)();
    int (*destroyContext)(ContextHandle);
    int (*getSystemConfigPath)(ContextHandle, const char** path);
    int (*parseFile)(ContextHandle, const char* path, ValidatorHandle, KeyMapperHandle,
                     bool stopOnError, bool allowKeyWithoutValue);
    int (*parseString)(ContextHandle, const char* text, ValidatorHandle, KeyMapperHandle,
                       bool stopOnError, bool allowKeyWithoutValue);
    int (*merge)(ContextHandle, ContextHandle other);
    int (*getErrorLines)(ContextHandle, const std::size_t** first, std::size_t* count);
    int (*saveToFile)(ContextHandle, const char* path);
    int (*isEmpty)(ContextHandle, bool* empty);
    int (*isEqual)(ContextHandle, ContextHandle other, bool* equal);
    int (*enumerate)(ContextHandle, EnumerateFn fn, void* userData);
    int (*getString)(ContextHandle, const char* key, const char** value);
    int (*getBool)(ContextHandle, const char* key, bool* value);
    int (*getInt)(ContextHandle, const char* key, int* value);
    int (*getDouble)(ContextHandle, const char* key, double* value);
    int (*removeKey)(ContextHandle, const char* key);
    int (*freeValidator)(ValidatorHandle);
    ValidatorBuilderHandle (*createValidatorBuilder)();
    int (*freeValidatorBuilder)(ValidatorBuilderHandle);
    int (*buildValidator)(ValidatorBuilderHandle, ValidatorHandle* validator);
    int (*addStringKey)(ValidatorBuilderHandle, const char* key);
    int (*addIntKey)(ValidatorBuilderHandle, const char* key);
    int (*addBoolKey)(ValidatorBuilderHandle, const char* key);
    int (*addDoubleKey)(ValidatorBuilderHandle, const char* key);
    int (*setAllowUnknownKeys)(ValidatorBuilderHandle, bool allow);
    int (*addFixedValues)(ValidatorBuilderHandle, const char* key, const FixedValueEntry* values,
                          std::size_t count);
    int (*addDirnameKey)(ValidatorBuilderHandle, const char* key, bool allowRelative);
    int (*freeKeyMapper)(KeyMapperHandle);
    KeyMapperBuilderHandle (*createKeyMapperBuilder)();
    int (*freeKeyMapperBuilder)(KeyMapperBuilderHandle);
    int (*buildKeyMapper)(KeyMapperBuilderHandle, KeyMapperHandle* mapper);
    int (*addKeyMapping)(KeyMapperBuilderHandle, const char* from, const char* to,
                         bool caseSensitive);
};

// The library's table; fetched once, copied by its users.
const settings_api& getSettingsApi() noexcept;

}  // namespace settings
