#pragma once

// Value records: a record lists its fields once, in a table, and gets value
// equality, a hash, the text form and JSON reading and writing from it.
//
//   struct Profile {
//       QString id;
//       std::optional<QString> label;
//       LogLevel logLevel = LogLevel::info;
//       FindProcessMode findProcessMode = FindProcessMode::off;
//       std::optional<SubscriptionInfo> subscriptionInfo;
//       bool isUpdating = false;
//       QString loadedAt = currentTimeText();
//       NUVORA_RECORD(Profile,
//                     NUVORA_F(id).required(),
//                     NUVORA_F(label),
//                     NUVORA_F(logLevel).json("log-level"),
//                     NUVORA_F(findProcessMode).orElse(FindProcessMode::always),
//                     NUVORA_F(subscriptionInfo).readWith(&subscriptionInfoFormCore),
//                     NUVORA_F(isUpdating).notWritten(),
//                     NUVORA_F(loadedAt).notRead())
//   };
//
//   toJson(profile), fromJson<Profile>(json), fromJsonText<Profile>(text),
//   toText(profile) == "Profile(id: 1, label: null, ...)", profile == other,
//   std::hash<Profile>, and gtest prints it.
//
// Field options:
// - `.required()`: a missing or null value is a DecodeError (otherwise it
//   leaves the default member initializer's value, or an optional absent);
// - `.json("log-level")`: the JSON key (the field name otherwise);
// - `.orElse(Member)`: an enumeration name outside the table reads as Member
//   (a DecodeError otherwise);
// - `.readWith(fn)`, `.writeWith(fn)`: a field whose JSON has a form of its
//   own (a nested record sent as its JSON text);
// - `.notWritten()`: a run-time field the writer leaves out;
// - `.notRead()`: a field the reader never takes from JSON;
// - `.redacted()`: a secret (a password, a one-time code) the text form shows
//   as "***" whatever its value, so it never reaches a log; JSON, equality and
//   the hash still use the value.
// Every member must be in the table, in declaration order (checked when the
// record is compared). A long table has one field per line, so the options
// stay visible. Copies are plain copy-and-modify; for an optional field,
// leaving it alone keeps the value and assigning std::nullopt clears it.
//
// A new kind of field value plugs in at one place: ValueTraits in
// models/value_traits.h. The parts: record_fields.h (the table),
// json_codec.h, text_form.h, value_hash.h, json_value.h (free-form JSON).

#include "models/value_traits.h" // IWYU pragma: export
