#pragma once
// The shape shared by the layers' errors: a kind from a fixed enumeration plus a detail text.
// Each kind has a name as written in code ("InvalidCsr") and a display text in which "{}" stands
// for the detail ("Invalid CSR: {}"); a text without "{}" is shown as it stands.
//
// A layer declares its kinds and texts once and derives its error from `KindError`:
//
//   struct CoreErrorKinds {
//       enum class Kind { Encoding, ... };
//       static constexpr std::array<base::ErrorKindText, 25> kTexts{{{"Encoding", "Encoding error: {}"}, ...}};
//   };
//   class CoreError : public base::KindError<CoreErrorKinds> { ... named constructors ... };
//
// `kTexts` is indexed by the kind's value, so its entries follow the enumeration's order.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace drelm::base {

struct ErrorKindText {
    std::string_view name;  // the kind as written in code
    std::string_view text;  // the display text, "{}" marking where the detail goes
};

template <typename Kinds>
class KindError {
public:
    using Kind = typename Kinds::Kind;

    KindError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // The display text with the detail filled in.
    std::string to_string() const {
        const std::string_view text = entry(kind_).text;
        const std::size_t slot = text.find("{}");
        if (slot == std::string_view::npos) return std::string(text);
        std::string out;
        out.reserve(text.size() + detail_.size());
        out.append(text.substr(0, slot)).append(detail_).append(text.substr(slot + 2));
        return out;
    }

    // The diagnostic form: `InvalidCsr("bad version")`, or the bare name for a fixed text.
    std::string debug_string() const {
        std::string out(entry(kind_).name);
        if (entry(kind_).text.find("{}") == std::string_view::npos) return out;
        out.append("(\"").append(detail_).append("\")");
        return out;
    }

    static std::string_view name_of(Kind kind) noexcept { return entry(kind).name; }

    bool operator==(const KindError&) const = default;

private:
    static const ErrorKindText& entry(Kind kind) noexcept {
        static_assert(Kinds::kTexts.size() > 0);
        const auto index = static_cast<std::size_t>(kind);
        return index < Kinds::kTexts.size() ? Kinds::kTexts[index] : Kinds::kTexts.back();
    }

    Kind kind_;
    std::string detail_;
};

}  // namespace drelm::base
