/*
 * Pins the JSON forms of session state, catalog and metadata bundle records by comparing texts,
 * member orders and failure messages. Records are built in code or decoded from JSON, then written
 * and compared with a literal text or with a second encoding of the same record. Session state is
 * written indented in declared order, bundles and contracts compact in name order. Failure tables
 * hold exact messages, so a change in the reader's wording or position counting shows up here.
 */
#include "records/session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;
using testing::keys_of;

// `unknown` is an ordinary variant with its own text, not a fallback: text that matches no
// variant, even by case alone as in `API-KEY`, fails the read.
TEST(CredentialKind, TextsBothWays) {
  const std::pair<CredentialKind, const char*> cases[] = {
      {CredentialKind::ApiKey, "api-key"},
      {CredentialKind::UserToken, "user-token"},
      {CredentialKind::Unknown, "unknown"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(credential_kind_text(kind), text);
    EXPECT_EQ(json::encode(kind), text);
    EXPECT_EQ(json::decode<CredentialKind>(Value(text)), kind);
  }
  EXPECT_EQ(failure_of(json::decode<CredentialKind>(Value("API-KEY"))),
            "unknown variant `API-KEY`, expected one of `api-key`, `user-token`, `unknown`");
}

// ---------------------------------------------------------------------------------------------
// The session file

const char* const kMinimalSessionText = R"({
  "schemaVersion": "pelm.desktop.sdk-session.v1",
  "configured": false,
  "baseUrl": "https://api.example.com",
  "quota": null,
  "models": []
})";

// Absent model members stand as null here, unlike absent session members, which are left out.
// Undeclared model members follow the declared ones, so `alpha` and `zeta` come after `pricing`.
const char* const kFullSessionText = R"({
  "schemaVersion": "pelm.desktop.sdk-session.v1",
  "configured": true,
  "baseUrl": "https://api.example.com",
  "credentialKind": "api-key",
  "credentialHint": "sk-...abcd",
  "account": {
    "id": "u1",
    "plan": "pro"
  },
  "quota": {
    "available": true,
    "used": 1
  },
  "models": [
    {
      "id": "m1",
      "object": null,
      "owned_by": null,
      "model_type": null,
      "display_name": "M One",
      "billing_unit": null,
      "capabilities": {
        "image": true,
        "video": true
      },
      "contract_url": null,
      "pricing": null,
      "alpha": [
        1
      ],
      "zeta": 1.5
    }
  ],
  "refreshedAt": "2024-05-01T10:00:00+00:00"
})";

TEST(PelmSessionState, WritesDeclaredOrderAndLeavesOutAbsentMembers) {
  // Only the base URL is set, so the schema version and `configured` in the expected text come
  // from the record's defaults. `quota` is still written as null and `models` as an empty list.
  PelmSessionState minimal;
  minimal.base_url = "https://api.example.com";
  EXPECT_EQ(write_pelm_session_state_json(minimal), kMinimalSessionText);

  PelmSessionState full;
  full.configured = true;
  full.base_url = "https://api.example.com";
  full.credential_kind = CredentialKind::ApiKey;
  full.credential_hint = "sk-...abcd";
  // `plan` is given before `id`, yet the expected text has `id` first: free-form objects are
  // written in name order even inside a record written in declared order.
  full.account = json_of(R"({"plan":"pro","id":"u1"})");
  full.quota = json_of(R"({"used":1,"available":true})");
  PelmModel model;
  model.id = "m1";
  model.display_name = "M One";
  model.capabilities = json_of(R"({"video":true,"image":true})");
  model.extra["zeta"] = 1.5;
  model.extra["alpha"] = json_of("[1]");
  full.models.push_back(model);
  full.refreshed_at = "2024-05-01T10:00:00+00:00";
  EXPECT_EQ(write_pelm_session_state_json(full), kFullSessionText);

  // As a command answer the same record lists its members in name order.
  EXPECT_EQ(keys_of(json::encode(full)),
            (std::vector<std::string>{"account", "baseUrl", "configured", "credentialHint",
                                      "credentialKind", "models", "quota", "refreshedAt",
                                      "schemaVersion"}));
  // Here the extra members are merged among the declared ones by name: `alpha` comes before
  // `billing_unit`, whereas the indented session text puts it after `pricing`.
  EXPECT_EQ(keys_of(json::encode(model)),
            (std::vector<std::string>{"alpha", "billing_unit", "capabilities", "contract_url",
                                      "display_name", "id", "model_type", "object", "owned_by",
                                      "pricing", "zeta"}));
}

// The session text is the indented text of the record's ordered value, whatever its catalog
// entries hold.
TEST(PelmSessionState, TextIsTheTextOfItsOrderedValue) {
  PelmSessionState empty;
  empty.base_url = "https://api.example.com";

  const auto model = [](std::string id, const char* pricing) {
    PelmModel m;
    m.id = std::move(id);
    m.model_type = "image";
    if (pricing != nullptr) m.pricing = json_of(pricing);
    return m;
  };
  PelmSessionState one = empty;
  one.models.push_back(model("m1", R"({"unit":"image","price":0.04})"));

  PelmSessionState mixed = empty;
  mixed.configured = true;
  mixed.credential_kind = CredentialKind::UserToken;
  mixed.credential_hint = "pelm_ut_\u2026\u00e9t\u00e9s";
  mixed.quota = json_of(R"({"credits":12,"available":true})");
  mixed.models.push_back(model("m1", nullptr));
  mixed.models.push_back(
      model("caf\u00e9-\U0001F600", R"({"tiers":[{"b":1,"a":"\u00e9"}],"unit":""})"));
  // Empty arrays and objects are edge cases for indentation, and both routes must lay out `[]` and
  // `{}` alike.
  mixed.models.push_back(model("", "[]"));
  mixed.models.push_back(model("m4", "{}"));
  // `back()` means the model pushed last, here `m4`, so these two lines must stay between its push
  // and any later one.
  mixed.models.back().capabilities = json_of(R"({"video":false,"image":true})");
  mixed.models.back().extra["note"] = "line\nbreak \"quoted\"";
  mixed.refreshed_at = "2024-05-01T10:00:00+00:00";

  PelmSessionState many = empty;
  // Indexes divisible by three get no pricing: 0, 3, up to 297 make 100 models without it and 200
  // with it.
  for (int i = 0; i < 300; ++i)
    many.models.push_back(model("m" + std::to_string(i), i % 3 == 0 ? nullptr : R"({"price":1})"));

  for (const PelmSessionState* state : {&empty, &one, &mixed, &many}) {
    EXPECT_EQ(write_pelm_session_state_json(*state),
              json::write_pretty(json::encode_ordered(*state)));
  }
}

// Catalog entries as the service sends them: pricing and capabilities values nested several
// levels deep, numbers of each kind, texts and member names that need escapes, non-ASCII text.
TEST(PelmSessionState, CatalogValuesAreIndentedInsideTheirModels) {
  const char* const kSent = R"json({"schemaVersion":"pelm.desktop.sdk-session.v1",
    "configured":true,"baseUrl":"https://api.example.com","credentialKind":"api-key",
    "credentialHint":"sk-\u2026abcd","quota":{"credits":1200,"available":true},
    "models":[
      {"pricing":{"unit\"s":"image","tiers":[{"price":100.0,"from":0},
        {"note":"line\nbreak \\ \u0001","from":1000},[],{}],
        "per":{"step":-0.0025,"image":0.04},"currency":"USD"},
       "id":"img-1","object":"model","owned_by":"studio","model_type":"image",
       "display_name":"Sketch \"fine\"\tv2 \u00e9","capabilities":{"sizes":[512,1024],
       "image":true}},
      {"id":"vid-2","model_type":"video","billing_unit":"second",
       "contract_url":"/v1/key/models/vid-2/contract"}],
    "refreshedAt":"2026-12-14T10:00:00+00:00"})json";
  const char* const kWritten = R"json({
  "schemaVersion": "pelm.desktop.sdk-session.v1",
  "configured": true,
  "baseUrl": "https://api.example.com",
  "credentialKind": "api-key",
  "credentialHint": "sk-…abcd",
  "quota": {
    "available": true,
    "credits": 1200
  },
  "models": [
    {
      "id": "img-1",
      "object": "model",
      "owned_by": "studio",
      "model_type": "image",
      "display_name": "Sketch \"fine\"\tv2 é",
      "billing_unit": null,
      "capabilities": {
        "image": true,
        "sizes": [
          512,
          1024
        ]
      },
      "contract_url": null,
      "pricing": {
        "currency": "USD",
        "per": {
          "image": 0.04,
          "step": -0.0025
        },
        "tiers": [
          {
            "from": 0,
            "price": 100.0
          },
          {
            "from": 1000,
            "note": "line\nbreak \\ \u0001"
          },
          [],
          {}
        ],
        "unit\"s": "image"
      }
    },
    {
      "id": "vid-2",
      "object": null,
      "owned_by": null,
      "model_type": "video",
      "display_name": null,
      "billing_unit": "second",
      "capabilities": null,
      "contract_url": "/v1/key/models/vid-2/contract",
      "pricing": null
    }
  ],
  "refreshedAt": "2026-12-14T10:00:00+00:00"
})json";
  auto state = json::decode_text<PelmSessionState>(kSent);
  // A failed assertion leaves the test at once, so the dereference below is reached only with a
  // decoded state.
  ASSERT_TRUE(state.has_value()) << failure_of(state);
  EXPECT_EQ(write_pelm_session_state_json(*state), kWritten);
}

// Reading must keep apart what writing keeps apart: an absent session member stays absent and a
// null `quota` stays null, or the second writing would not match the text.
TEST(PelmSessionState, ReadsTheFileBackUnchanged) {
  for (const char* text : {kMinimalSessionText, kFullSessionText}) {
    auto state = json::decode_text<PelmSessionState>(text);
    ASSERT_TRUE(state.has_value()) << failure_of(state);
    EXPECT_EQ(write_pelm_session_state_json(*state), text);
  }
  auto full = json::decode_text<PelmSessionState>(kFullSessionText).value();
  EXPECT_EQ(full.credential_kind, CredentialKind::ApiKey);
  ASSERT_EQ(full.models.size(), 1u);
  // An explicit null for a declared member reads as absent and does not land in `extra`, which
  // holds just `alpha` and `zeta`.
  EXPECT_FALSE(full.models[0].object.has_value());
  EXPECT_EQ(full.models[0].extra.size(), 2u);
  EXPECT_EQ(full.models[0].extra.at("zeta"), 1.5);
}

// A null is accepted for `account`, and the undeclared `other` does not fail the read. `models`
// may be missing but not null, as the failure table of the next test shows.
TEST(PelmSessionState, MissingQuotaAndModelsTakeTheirDefaults) {
  auto state = json::decode_text<PelmSessionState>(
      R"({"schemaVersion":"pelm.desktop.sdk-session.v1","configured":true,"baseUrl":"u",)"
      R"("credentialKind":"user-token","account":null,"other":1})");
  ASSERT_TRUE(state.has_value()) << failure_of(state);
  EXPECT_TRUE(state->quota.is_null());
  EXPECT_TRUE(state->models.empty());
  EXPECT_EQ(state->credential_kind, CredentialKind::UserToken);
  EXPECT_FALSE(state->account.has_value());
  EXPECT_FALSE(state->refreshed_at.has_value());

  // A session may also be an array, matched to members by declared position. Five of nine elements
  // are given; the four left out, from `account` to `refreshedAt`, may be missing, so the short
  // array is accepted.
  auto array = json::decode_text<PelmSessionState>(R"(["v", true, "u", "unknown", "hint"])");
  ASSERT_TRUE(array.has_value()) << failure_of(array);
  EXPECT_EQ(array->credential_kind, CredentialKind::Unknown);
  EXPECT_EQ(array->credential_hint, "hint");
  EXPECT_FALSE(array->account.has_value());
  EXPECT_TRUE(array->models.empty());
}

TEST(PelmSessionState, ReadFailuresCarryLineAndColumn) {
  // The column counts the characters read on the line when the failure is noticed. A missing field
  // is found at the closing brace, so the first case gives 40, its full length. For `[["m1"]]` the
  // inner bracket at 64 is seen but not yet consumed, which gives 63. The two-element array fails
  // because its third place, `baseUrl`, is required.
  const FailureCase cases[] = {
      {R"({"schemaVersion":"v","configured":false})",
       "missing field `baseUrl` at line 1 column 40"},
      {"{\n  \"schemaVersion\": \"v\",\n  \"configured\": true,\n  \"baseUrl\": \"u\",\n"
       "  \"credentialKind\": \"API-KEY\"\n}",
       "unknown variant `API-KEY`, expected one of `api-key`, `user-token`, `unknown` at line "
       "5 column 29"},
      {R"({"schemaVersion":"v","configured":"yes","baseUrl":"u"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 39"},
      {R"({"schemaVersion":"v","configured":true,"baseUrl":"u","models":null})",
       "invalid type: null, expected a sequence at line 1 column 66"},
      {R"({"schemaVersion":"v","configured":true,"baseUrl":"u","models":[{"object":"m"}]})",
       "missing field `id` at line 1 column 77"},
      {R"({"schemaVersion":"v","configured":true,"baseUrl":"u","models":[["m1"]]})",
       "invalid type: sequence, expected struct PelmModel at line 1 column 63"},
      {R"({"schemaVersion":"v","configured":true,"baseUrl":"u","baseUrl":"w"})",
       "duplicate field `baseUrl` at line 1 column 62"},
      {R"(["v", true])",
       "invalid length 2, expected struct PelmSessionState with 9 elements at "
       "line 1 column 11"},
      {R"({"schemaVersion":"v",)", "EOF while parsing a value at line 1 column 21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode_text<PelmSessionState>(c.input)), c.message) << c.input;
  }
}

// ---------------------------------------------------------------------------------------------
// Catalog records, invocation results and progress

TEST(CatalogRecords, AbsentMembersAreNullAndUnknownOnesAreKept) {
  auto contract = json::decode<PelmModelContract>(
      json_of(R"({"id":"m1","operations":[{"operation":"generate","path":"/v1/gen","vendor":"x",)"
              R"("status":{"path_template":"/v1/tasks/{id}","poll_ms":500}}],"schema_version":2,)"
              R"("etag_hint":"e"})"));
  ASSERT_TRUE(contract.has_value()) << failure_of(contract);
  const PelmOperation& op = contract->operations.at(0);
  // The default method depends on the record: an operation without one gets `POST`, its status
  // record gets `GET`.
  EXPECT_EQ(op.method, "POST");
  EXPECT_FALSE(op.is_default);
  ASSERT_TRUE(op.status.has_value());
  EXPECT_EQ(op.status->method, "GET");

  // Absent members are not left out as in the session text: optional single values become null and
  // lists become `[]`. Kept members sort among the others, so `etag_hint` leads the contract and
  // `vendor` ends its operation.
  EXPECT_EQ(json::write(encode_pelm_model_contract(*contract)),
            R"({"etag_hint":"e","id":"m1","object":null,"operations":[{"default":false,)"
            R"("execution_mode":null,"headers":null,"input_types":[],"method":"POST",)"
            R"("operation":"generate","output_types":[],"path":"/v1/gen","protocol":null,)"
            R"("request_examples":[],"request_schema":null,"response_schema":null,)"
            R"("status":{"content_path_template":null,"failure_states":[],)"
            R"("final_media_fields":[],"headers":null,"identifier_fields":[],"method":"GET",)"
            R"("path_template":"/v1/tasks/{id}","pending_states":[],"poll_ms":500,)"
            R"("progress_fields":[],"status_fields":[],"success_states":[]},)"
            R"("ui_schema":null,"vendor":"x"}],"pricing":null,"schema_version":2,)"
            R"("updated_at":null,"version":null})");
  EXPECT_TRUE(json::encode(PelmOperation{})["status"].is_null());
  EXPECT_EQ(json::encode(*op.status)["poll_ms"], 500);

  // These inputs are decoded from a parsed value, so the messages carry no line and column. `-1`
  // is an integer out of range and gives `invalid value`, while `1.5` is of another kind and gives
  // `invalid type`. The array form that a session accepts is refused for a contract.
  const FailureCase failures[] = {
      {R"({"id":"m1","operations":[],"schema_version":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"id":"m1","operations":[],"schema_version":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"id":"m1"})", "missing field `operations`"},
      {R"(["m1",null,null,[]])", "invalid type: sequence, expected struct PelmModelContract"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(failure_of(json::decode<PelmModelContract>(json_of(c.input))), c.message) << c.input;
  }
}

// ---------------------------------------------------------------------------------------------
// Model metadata bundle

PelmModelMetadataBundle sample_bundle() {
  // Leaves the credential hint and the unavailable contracts unset, and returns by value, so a
  // test can change its copy without touching another's.
  PelmModelMetadataBundle bundle;
  bundle.base_url = "https://api.example.com";
  PelmModel model;
  model.id = "m1";
  bundle.models.push_back(model);
  PelmModelContract contract;
  contract.id = "m1";
  bundle.contracts["m1"] = std::make_shared<const PelmModelContract>(contract);
  bundle.refreshed_at = "t";
  return bundle;
}

TEST(PelmModelMetadataBundle, UnavailableContractsAreLeftOutWhenEmpty) {
  // An empty list of unavailable contracts and an absent credential hint are both left out of the
  // value, so the reader must supply them again as empty and absent.
  Value v = encode_pelm_model_metadata_bundle(sample_bundle());
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"baseUrl", "contracts", "models", "refreshedAt",
                                                  "schemaVersion"}));
  // `sample_bundle` does not set this member, so the text is the record's default.
  EXPECT_EQ(v["schemaVersion"], "pelm.desktop.model-metadata.v1");
  auto back = decode_pelm_model_metadata_bundle(v);
  ASSERT_TRUE(back.has_value()) << failure_of(back);
  EXPECT_TRUE(back->unavailable_contracts.empty());
  EXPECT_FALSE(back->credential_hint.has_value());
  // The decoded contract is a separate object behind its own pointer, so the bundles are compared
  // through their encoded values.
  EXPECT_EQ(encode_pelm_model_metadata_bundle(*back), v);

  auto with = sample_bundle();
  with.credential_hint = "sk-...abcd";
  with.unavailable_contracts = {"m2"};
  Value w = encode_pelm_model_metadata_bundle(with);
  EXPECT_EQ(w["unavailableContracts"], json_of(R"(["m2"])"));
  EXPECT_EQ(w["credentialHint"], "sk-...abcd");
  EXPECT_EQ(decode_pelm_model_metadata_bundle(w)->unavailable_contracts,
            std::vector<std::string>{"m2"});
}

// The bundle's text written straight from the record is the text of its value.
TEST(PelmModelMetadataBundle, TextIsTheTextOfItsValue) {
  auto bundle = sample_bundle();
  bundle.credential_hint = "sk-\u2026abcd";
  bundle.unavailable_contracts = {"m2", "m3"};
  bundle.models[0].display_name = "Model \"one\"";
  bundle.models[0].pricing = json_of(R"({"unit":"image","price":0.04})");
  // `aaa` sorts before `billing_unit` and `zzz` after `pricing`, so the text must have extra
  // members on both sides of the declared ones.
  bundle.models[0].extra = {{"aaa", 1}, {"zzz", json_of(R"([null,{"b":1,"a":2}])")}};
  auto contract = json::decode<PelmModelContract>(json_of(
      R"({"id":"m2","version":3,"operations":[{"operation":"generate","path":"/v1/g",)"
      R"("status":{"path_template":"/s/{id}","extra":true},"request_schema":{"type":"object"}}],)"
      R"("kept":"yes"})"));
  ASSERT_TRUE(contract.has_value()) << failure_of(contract);
  // `m2` is now listed as unavailable and also has a contract; the test asks only that both routes
  // agree on such a bundle.
  bundle.contracts["m2"] = std::make_shared<const PelmModelContract>(*contract);
  EXPECT_EQ(write_pelm_model_metadata_bundle_json(bundle),
            json::write(encode_pelm_model_metadata_bundle(bundle)));
}

// Contract texts written before are copied in as they stand: the bundle's text is the same
// whichever of its contracts come with one.
TEST(PelmModelMetadataBundle, TextWithContractsWrittenBeforeIsTheSame) {
  // Members are given out of name order, `b` before `a` and `z` before `y`, so a contract text
  // written before has to be sorted to match the bundle's own.
  auto rich = json::decode<PelmModelContract>(json_of(
      R"({"id":"m\u00e9","pricing":{"unit":"image","price":0.04},"version":"3","operations":[)"
      R"({"operation":"generate","path":"/v1/g","request_schema":{"properties":{"b":{"type":)"
      R"("number"},"a":{"description":"caf\u00e9 \"x\""}}}}],"kept":[1,{"z":1,"y":2}]})"));
  ASSERT_TRUE(rich.has_value()) << failure_of(rich);
  const auto shared_rich = std::make_shared<const PelmModelContract>(*rich);
  PelmModelContract m2;
  m2.id = "m2";
  const auto bare = std::make_shared<const PelmModelContract>(m2);

  PelmModelMetadataBundle empty;
  empty.base_url = "https://api.example.com";
  empty.refreshed_at = "t";
  auto one = sample_bundle();
  auto several = sample_bundle();
  several.credential_hint = "sk-\u2026abcd";
  several.unavailable_contracts = {"m4"};
  several.models[0].pricing = json_of(R"({"unit":"image","price":0.04})");
  several.contracts["m\u00e9"] = shared_rich;
  several.contracts["m2"] = bare;
  // An id may map to no contract. The writer and the encoder must treat this entry alike, and the
  // loop below must skip it before dereferencing.
  several.contracts["m3"] = nullptr;
  several.contracts["m5"] = shared_rich;  // one contract under two ids

  for (const PelmModelMetadataBundle* bundle : {&empty, &one, &several}) {
    const std::string expected = json::write(encode_pelm_model_metadata_bundle(*bundle));
    // Texts are keyed by the contract's address, not its id, so one entry serves both ids of
    // `shared_rich`. `all` covers each contract held; `some` leaves the others for the writer to
    // produce itself.
    ContractTexts all;
    ContractTexts some;
    for (const auto& [id, contract] : bundle->contracts) {
      if (!contract) continue;
      all[contract.get()] = json::write_sorted(*contract);
      if (contract == shared_rich) some[contract.get()] = json::write_sorted(*contract);
    }
    // A text of a contract the bundle does not hold is not used.
    const PelmModelContract stranger;
    // `{}` would show up as a difference if it were copied in. `stranger` lives until the end of
    // the pass, so its address cannot match a contract of the bundle.
    some[&stranger] = "{}";
    EXPECT_EQ(write_pelm_model_metadata_bundle_json(*bundle), expected);
    EXPECT_EQ(write_pelm_model_metadata_bundle_json(*bundle, all), expected);
    EXPECT_EQ(write_pelm_model_metadata_bundle_json(*bundle, some), expected);
  }
}

TEST(PelmModelMetadataBundle, ArrayFormAndFailures) {
  // Seven places are matched in declared order, so a null has to hold the place of the absent
  // credential hint. The contract inside is still an object, since its array form is refused.
  auto array = decode_pelm_model_metadata_bundle(
      json_of(R"(["v","u",null,[{"id":"m1"}],{"m1":{"id":"m1","operations":[]}},[],"t"])"));
  ASSERT_TRUE(array.has_value()) << failure_of(array);
  EXPECT_EQ(array->contracts.at("m1")->id, "m1");

  // The five-element array reports length 6: the missing sixth, the unavailable contracts, takes
  // its default, and the seventh, `refreshedAt`, is required. A null does not count as missing, so
  // that same list given as null is refused in both forms.
  const FailureCase cases[] = {
      {R"(["v","u",null,[],{},null,"t"])", "invalid type: null, expected a sequence"},
      {R"(["v","u",null,[],{}])",
       "invalid length 6, expected struct PelmModelMetadataBundle with 7 elements"},
      {R"({"schemaVersion":"v","baseUrl":"u","models":[],"contracts":{}})",
       "missing field `refreshedAt`"},
      {R"({"schemaVersion":"v","baseUrl":"u","models":[],"contracts":[],"refreshedAt":"t"})",
       "invalid type: sequence, expected a map"},
      {R"({"schemaVersion":"v","baseUrl":"u","models":[],"contracts":{},)"
       R"("unavailableContracts":null,"refreshedAt":"t"})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(decode_pelm_model_metadata_bundle(json_of(c.input))), c.message)
        << c.input;
  }
}

}  // namespace
}  // namespace pelm::records
