/*
 * Pulls one cover picture out of an audio file's tags and returns its bytes as stored, undecoded.
 * The opened file's concrete TagLib type decides which tag is searched, and a helper for each
 * picture representation picks the image. Every way of finding nothing ends in an empty string, so
 * callers have one case to test.
 */
#include "music/embedded_artwork.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

namespace vornek {

namespace {

// Takes the first front cover, or the first picture of any type when there is none: back, front,
// front yields the second entry.
std::string fromFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  const TagLib::FLAC::Picture* chosen = nullptr;
  for (const auto* p : pictures) {
    if (!chosen || p->type() == TagLib::FLAC::Picture::FrontCover) chosen = p;
    if (p->type() == TagLib::FLAC::Picture::FrontCover) break;
  }
  if (!chosen) return "";
  // The explicit size matters because image data contains zero bytes.
  return std::string(chosen->data().data(), chosen->data().size());
}

std::string fromId3v2(TagLib::ID3v2::Tag* tag) {
  if (!tag) return "";
  const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;
  for (auto* frame : tag->frameList("APIC")) {
    // The frame list holds base-class pointers, so frames of another class are skipped.
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (!picture) continue;
    if (!chosen || picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
      chosen = picture;
    }
    if (picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) break;
  }
  if (!chosen) return "";
  return std::string(chosen->picture().data(), chosen->picture().size());
}

std::string picture(TagLib::File* file) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) return fromId3v2(mpeg->ID3v2Tag());
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    std::string p = fromFlacPictures(flac->pictureList());
    // The FLAC picture blocks win; an ID3v2 tag in the same file is only the fallback.
    return p.empty() ? fromId3v2(flac->ID3v2Tag()) : p;
  }
  if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    return vorbis->tag() ? fromFlacPictures(vorbis->tag()->pictureList()) : "";
  }
  if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    return opus->tag() ? fromFlacPictures(opus->tag()->pictureList()) : "";
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (!mp4->tag() || !mp4->tag()->contains("covr")) return "";
    // These covers are not searched by type, so the first one is used.
    auto covers = mp4->tag()->item("covr").toCoverArtList();
    if (covers.isEmpty()) return "";
    return std::string(covers.front().data().data(), covers.front().data().size());
  }
  return "";
}

}  // namespace

std::string embeddedArtwork(const std::string& path, size_t maxBytes) {
  // Tags only: the audio properties would make TagLib scan the stream.
  TagLib::FileRef ref(path.c_str(), false);
  if (ref.isNull()) return "";
  std::string bytes = picture(ref.file());
  // A picture of exactly maxBytes passes; a larger one is dropped whole, since a truncated image
  // would be useless.
  return bytes.size() <= maxBytes ? bytes : "";
}

}  // namespace vornek
