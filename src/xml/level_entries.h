// The Modules/Module/Plugin walk shared by core.xml at start and by
// configuration documents at run time, with their integer and range rules.
#pragma once

#include <cstdint>
#include <functional>

class TiXmlElement;

// Reads an integer attribute the way "%d" scans it: leading white space,
// an optional sign, decimal digits, the rest ignored; no hexadecimal form.
// A missing attribute, one that does not begin with a number, and one whose
// number does not fit in 32 bits count as absent (false; `value` untouched).
bool ReadIntAttribute(const TiXmlElement* element, const char* name, int& value);

// Calls `apply` for every Plugin element of every Module element of the
// first Modules child of `root`, in document order, that carries an `ID`
// whose source index is at most 254 and a `LogLevel` from -1 to 100.
// Other entries are skipped without a word. A null root gives no calls.
void ForEachLevelEntry(const TiXmlElement* root,
                       const std::function<void(uint32_t index, int level)>& apply);
