/*
 * Parses the SMAP text of a class into tables of files, line mappings and strata, then uses them
 * to convert line numbers and to match source names. A stratum entry stores only where its rows
 * begin; they end where the next entry's begin, so a terminator entry closes the list. Line-table
 * conversion and name search get their map from mapOf, which parses again only when the class
 * changes, and they check valid() before touching the tables. The functions that take a text parse
 * it into a map of their own and leave the cache alone.
 */
#include "SDE.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "util_info.h"

namespace {

struct FileEntry {
    jint fileId;
    const char* sourceName;
    const char* sourcePath;  // or null
};

// Output lines are those of the base stratum, input lines those of the file fileId. Both ranges
// include their ends, and each input line covers outputIncrement output lines.
struct LineMapping {
    jint outputStart;
    jint outputEnd;
    jint outputIncrement;
    jint inputStart;
    jint inputEnd;
    jint fileId;
};

struct StratumEntry {
    const char* name;
    size_t fileIndex;
    size_t lineIndex;
};

constexpr const char* kBaseStratum = "Java";
constexpr const char* kTerminator = "*terminator*";

struct SyntaxError {
    const char* text;
};

// The low 32 bits, as the map's arithmetic is done in them.
jint wrapped(jlong value) { return static_cast<jint>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// One class's map.  Parsing writes terminators into the text, and the
// tables point into it.
class SourceMap {
public:
    // To be called once per object: text and position start afresh here, but the tables are not
    // cleared.
    void parse(const char* extension) {
        text_.assign(extension);
        at_ = 0;
        try {
            decode();
        } catch (const SyntaxError& e) {
            // A class file's broken map is no failure of the agent: it is
            // reported only when assertions are on.
            if (debugInit_options().assertionsOn) {
                char message[200];
                std::snprintf(message, sizeof message, "bad SourceDebugExtension syntax - position %d - %s\n",
                              static_cast<int>(at_), e.text);
                errorMessages_assertFailed(message, __FILE__, __LINE__);
            }
            // The tables may be half filled and lack the terminator entry, so readers have to be
            // kept away from them.
            valid_ = false;
        } catch (const std::bad_alloc&) {
            EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "SDE line table");
        }
    }

    bool valid() const { return valid_; }

    // -1 when the name is not a stratum of the map and the map names no
    // default that is.
    jint stratumIndexOf(const char* name) {
        if (name != nullptr) {
            jint found = lookup(name);
            if (found >= 0) return found;
        }
        // The default is looked up on first need, since its stratum section comes after the header
        // that names it. A failed lookup leaves -1 and is tried again next time.
        if (defaultStratumIndex_ == -1 && defaultStratumName_ != nullptr) {
            defaultStratumIndex_ = lookup(defaultStratumName_);
        }
        return defaultStratumIndex_;
    }

    jint baseStratumIndex() const { return baseStratumIndex_; }

    // The line in stratum s of a line of the base stratum; -1 when none.
    jint mapLine(jint s, jint line) const {
        // Entry s + 1 exists for an index from lookup, which never returns the terminator's.
        for (size_t i = strata_[s].lineIndex; i < strata_[s + 1].lineIndex; ++i) {
            const LineMapping& m = lines_[i];
            if (line >= m.outputStart && line <= m.outputEnd) {
                jlong step = (static_cast<jlong>(line) - m.outputStart) / (m.outputIncrement == 0 ? 1 : m.outputIncrement);
                return wrapped(static_cast<jlong>(m.fileId) * 65536 + m.inputStart + step);
            }
        }
        return -1;
    }

    // The generated file's name takes part as well, because the base stratum holds it as its one
    // file.
    bool anySourceNameMatches(const char* pattern) const {
        for (size_t s = 0; s + 1 < strata_.size(); ++s) {
            for (size_t f = strata_[s].fileIndex; f < strata_[s + 1].fileIndex; ++f) {
                const char* name = files_[f].sourceName;
                if (name != nullptr && matches(pattern, name)) return true;
            }
        }
        return false;
    }

private:
    static bool matches(const char* pattern, const char* name) {
        size_t p = std::strlen(pattern);
        size_t n = std::strlen(name);
        if (p > 0 && pattern[0] == '*') {
            // Compares the tail: "*.jsp" against "index.jsp" has p = 5 and n = 9, so the
            // comparison starts at name + 5. The length test keeps that start inside the name. A
            // lone "*" compares two empty strings and matches every name.
            return n >= p - 1 && std::strcmp(name + n - (p - 1), pattern + 1) == 0;
        }
        if (p > 0 && pattern[p - 1] == '*') return std::strncmp(name, pattern, p - 1) == 0;
        return std::strcmp(name, pattern) == 0;
    }

    jint lookup(const char* name) const {
        // Stops before the last entry, the terminator, which is no stratum to choose. Of two
        // strata with one name the first is found.
        for (size_t i = 0; i + 1 < strata_.size(); ++i) {
            if (std::strcmp(strata_[i].name, name) == 0) return static_cast<jint>(i);
        }
        return -1;
    }

    // ---- Reading ----

    bool atEnd() const { return at_ >= text_.size(); }
    // Throwing at the end of the text is what ends the section loops on a truncated map, as they
    // run until they see a '*'.
    char peek() const {
        if (atEnd()) throw SyntaxError{"unexpected EOF"};
        return text_[at_];
    }
    char read() {
        char c = peek();
        ++at_;
        return c;
    }
    void skipBlanks() {
        while (!atEnd() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    bool atEndOfLine() const { return !atEnd() && (text_[at_] == '\n' || text_[at_] == '\r'); }
    // Accepts CR, LF or CR LF as one line end, and also skips the next line's leading blanks so
    // that peek sees its first significant character.
    void endOfLine() {
        if (!atEnd() && text_[at_] == '\r') ++at_;
        if (!atEnd() && text_[at_] == '\n') ++at_;
        skipBlanks();
    }
    // The rest of the line, terminated in place.
    const char* readLine() {
        skipBlanks();
        if (atEnd()) throw SyntaxError{"unexpected EOF"};
        size_t start = at_;
        while (!atEnd() && !atEndOfLine()) ++at_;
        // A line must have a line end, as its terminator is written over that character.
        if (atEnd()) throw SyntaxError{"unexpected EOF"};
        size_t end = at_;
        endOfLine();
        // Written only after endOfLine has run, which still has to see the CR or LF at this place.
        // The text keeps its length, so pointers handed out earlier stay good.
        text_[end] = '\0';
        return text_.data() + start;
    }
    // Digits beyond 32 bits wrap around, as the class file's numbers are
    // outside input that may be anything.
    jint readNumber() {
        skipBlanks();
        // Without any digit the result is 0 and only blanks are consumed; callers find a malformed
        // line by the character that follows.
        uint32_t value = 0;
        while (!atEnd() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10 + static_cast<uint32_t>(text_[at_] - '0');
            ++at_;
        }
        skipBlanks();
        return static_cast<jint>(value);
    }
    void ignoreLine() {
        while (!atEnd() && !atEndOfLine()) ++at_;
        if (atEnd()) throw SyntaxError{"unexpected EOF"};
        endOfLine();
    }

    // ---- The map ----

    void openStratum(const char* name) {
        // A last stratum that got neither files nor lines is renamed instead of kept. With a first
        // section "*S JSP" directly after the header, the empty "Aux" at index 1 becomes "JSP".
        bool replace = !strata_.empty() && strata_.back().fileIndex == files_.size() &&
                       strata_.back().lineIndex == lines_.size() && strataOpened_ > 0;
        if (replace) {
            strata_.back().name = name;
        } else {
            strata_.push_back(StratumEntry{name, files_.size(), lines_.size()});
        }
        strataOpened_++;
        // A file id does not carry over into another stratum; until a '#' sets one, lines belong
        // to file 0.
        currentFileId_ = 0;
    }

    void decode() {
        // Leaves valid_ false without throwing, so text of another format is not reported as a
        // syntax error.
        if (text_.size() <= 4 || text_.compare(0, 4, "SMAP") != 0) return;  // not a source map
        ignoreLine();
        const char* generated = readLine();
        defaultStratumName_ = readLine();
        baseStratumIndex_ = static_cast<jint>(strata_.size());
        openStratum(kBaseStratum);
        files_.push_back(FileEntry{1, generated, nullptr});
        lines_.push_back(LineMapping{1, 65536, 1, 1, 65536, 1});
        openStratum("Aux");  // lines before any stratum section
        for (;;) {
            if (read() != '*') throw SyntaxError{"expected '*'"};
            switch (read()) {
                case 'S': openStratum(readLine()); break;
                case 'F': fileSection(); break;
                case 'L': lineSection(); break;
                case 'E':
                    // The terminator's indexes are the table sizes, which bounds the last
                    // stratum's rows. Only a map that reaches this point becomes valid, and text
                    // after it is not read.
                    openStratum(kTerminator);
                    valid_ = true;
                    return;
                default:
                    // An unknown section is passed over line by line up to the next line that
                    // begins with '*'.
                    ignoreLine();
                    while (peek() != '*') ignoreLine();
                    break;
            }
        }
    }

    void fileSection() {
        ignoreLine();
        while (peek() != '*') {
            bool withPath = false;
            // A '+' announces a second line with the path: "+ 1 a.jsp" followed by "dir/a.jsp"
            // gives id 1, the name and then the path.
            if (peek() == '+') {
                ++at_;
                withPath = true;
            }
            jint id = readNumber();
            const char* name = readLine();
            const char* path = withPath ? readLine() : nullptr;
            files_.push_back(FileEntry{id, name, path});
        }
    }

    void lineSection() {
        ignoreLine();
        while (peek() != '*') {
            jint inputStart = readNumber();
            if (peek() == '#') {
                ++at_;
                // Stays in force for the following lines of the stratum until another '#' changes
                // it.
                currentFileId_ = readNumber();
            }
            jint repeat = 1;
            if (peek() == ',') {
                ++at_;
                repeat = readNumber();
            }
            if (read() != ':') throw SyntaxError{"expected ':'"};
            jint outputStart = readNumber();
            jint increment = 1;
            if (peek() == ',') {
                ++at_;
                increment = readNumber();
            }
            ignoreLine();
            // For 10#1,3:100,2 this is 100 + 3 * 2 - 1 = 105, and the input lines end at 10 + 3 -
            // 1 = 12. The sum is formed in 64 bits because numbers from the text may overflow 32.
            jint outputEnd = wrapped(static_cast<jlong>(outputStart) + static_cast<jlong>(repeat) * increment - 1);
            jint inputEnd = wrapped(static_cast<jlong>(inputStart) + repeat - 1);
            lines_.push_back(LineMapping{outputStart, outputEnd, increment, inputStart, inputEnd, currentFileId_});
        }
    }

    std::string text_;
    size_t at_ = 0;
    std::vector<FileEntry> files_;
    std::vector<LineMapping> lines_;
    std::vector<StratumEntry> strata_;
    int strataOpened_ = 0;
    jint currentFileId_ = 0;
    const char* defaultStratumName_ = nullptr;
    jint defaultStratumIndex_ = -1;
    // Starts at -2 so that it differs from the -1 that stratumIndexOf gives for no stratum; decode
    // sets it to 0.
    jint baseStratumIndex_ = -2;
    bool valid_ = false;
};

// The cache: the map of the last class asked for.  The class is held
// weakly: a strong reference would keep it, its loader and all the loader's
// classes from ever being unloaded.
jweak cachedClass = nullptr;
// Owned here, and replaced together with cachedClass so that the two describe the same class.
SourceMap* cachedMap = nullptr;
// Owned JVMTI memory; null leaves the choice to the map's default stratum.
char* globalStratum = nullptr;

void dropCache(JNIEnv* env) {
    if (cachedClass != nullptr) JNI_FUNC_PTR(env, DeleteWeakGlobalRef)(env, cachedClass);
    cachedClass = nullptr;
    delete cachedMap;
    cachedMap = nullptr;
}

SourceMap* mapOf(jclass clazz) {
    JNIEnv* env = getEnv();
    // A collected class compares equal to null only, never to a live one.
    if (cachedClass != nullptr && JNI_FUNC_PTR(env, IsSameObject)(env, cachedClass, clazz)) return cachedMap;
    dropCache(env);
    cachedMap = new (std::nothrow) SourceMap();
    if (cachedMap == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "SDE stratum table");
    char* extension = nullptr;
    if (getSourceDebugExtension(clazz, &extension) == JVMTI_ERROR_NONE && extension != nullptr) {
        JvmtiString owned(extension);
        // The map copies the text, so the extension need not outlive this block.
        cachedMap->parse(extension);
    }
    // Cached also without an extension, so that the absence is not asked again.
    cachedClass = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, clazz);
    return cachedMap;
}

}  // namespace

void SDE_convertLineTable(jclass clazz, jint* count, SdeLineEntry* table) {
    if (*count < 0) return;
    SourceMap* map = mapOf(clazz);
    if (!map->valid()) return;
    jint s = map->stratumIndexOf(globalStratum);
    // On each early return the table and its count stay as they were, still in base stratum lines.
    if (s == map->baseStratumIndex() || s < 0) return;
    LOG_MISC("SDE is re-ordering the line table");
    jint kept = 0;
    jint lastLine = 0;
    for (jint i = 0; i < *count; ++i) {
        jint line = map->mapLine(s, table[i].line);
        if (line < 0 || line == lastLine) continue;
        // kept never exceeds i, so writing in place overwrites no entry that is still to be read.
        table[kept++] = SdeLineEntry{table[i].start, line};
        lastLine = line;
    }
    *count = kept;
}

bool SDE_searchSourceNames(jclass clazz, const char* pattern) {
    SourceMap* map = mapOf(clazz);
    return map->valid() && map->anySourceNameMatches(pattern);
}

void SDE_setGlobalStratum(char* stratum) {
    jvmtiDeallocate(globalStratum);
    if (stratum != nullptr && stratum[0] == '\0') {
        // Ownership has passed to this function, so the empty string has to be freed before null
        // replaces it.
        jvmtiDeallocate(stratum);
        stratum = nullptr;
    }
    globalStratum = stratum;
}

void SDE_reset() { dropCache(getEnv()); }

bool SDE_parsesAsMap(const char* text) {
    SourceMap map;
    map.parse(text);
    return map.valid();
}

jint SDE_mapLine(const char* text, const char* stratum, jint line) {
    SourceMap map;
    map.parse(text);
    if (!map.valid()) return -1;
    jint s = map.stratumIndexOf(stratum);
    if (s == map.baseStratumIndex() || s < 0) return -1;
    return map.mapLine(s, line);
}
