// The kinds of evidence item the worker assigns, and what the engine does with
// an item's artifact by its kind. The two ways out differ on purpose: the
// artifact route serves any item's artifact, as "audio/wav" for an audio clip
// and as "image/jpeg" for every other kind (one the engine does not know
// included), while the fetch tool attaches media only for the kinds whose
// artifact is a picture or a clip.
#pragma once

#include <array>
#include <string_view>

namespace tavrinel {

struct EvidenceKind {
    std::string_view name;
    // The Content-Type of GET /api/evidence/{id}/artifact.
    std::string_view artifact_media_type;
    // The MCP content a fetch attaches ("image" or "audio") with its mimeType;
    // empty when the kind's artifact is not sent.
    std::string_view fetch_content_type;
    std::string_view fetch_media_type;
};

// In the order the search tool's `kind` filter lists them.
inline constexpr std::array<EvidenceKind, 6> kEvidenceKinds = {{
    {"text", "image/jpeg", "", ""},
    {"transcript", "image/jpeg", "", ""},
    {"image", "image/jpeg", "image", "image/jpeg"},
    {"frame", "image/jpeg", "image", "image/jpeg"},
    {"audio", "audio/wav", "audio", "audio/wav"},
    {"ocr", "image/jpeg", "image", "image/jpeg"},
}};

// The entry of `name`, or null for a kind the engine does not know: the store
// keeps whatever kind the worker returned.
constexpr const EvidenceKind* find_evidence_kind(std::string_view name) {
    for (const EvidenceKind& kind : kEvidenceKinds) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

// What the artifact route answers an item of `name` with.
constexpr std::string_view artifact_media_type(std::string_view name) {
    const EvidenceKind* kind = find_evidence_kind(name);
    return kind ? kind->artifact_media_type : std::string_view("image/jpeg");
}

}  // namespace tavrinel
