// Types of garbage collection and custom descriptors: the model of the type
// section, equivalence by canonical types, subtyping, the errors of invalid
// type sections, and removal of unused recursion groups.
#include <gtest/gtest.h>

#include "test_support.h"
#include "type_bytes.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/remove_unused.h"
#include "zarvane/wasm/subtyping.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::wasm {
namespace {

using namespace testing::types;
using testing::ByteBuilder;
using testing::Bytes;

// Turns add_processed_by off for the tests that write a module again. The model test compares the
// written bytes with its input in full, so an entry added on the way would make the two differ.
ReadOptions plain() {
  ReadOptions options;
  options.add_processed_by = false;
  return options;
}

TEST(GcTypes, TheModelKeepsGroupsSupertypesAndFields) {
  // Indices run through the groups: the two structs are types 0 and 1, the array 2 and the
  // function type 3. Type 0 names type 1, which is defined after it; that is valid because both
  // are in one recursion group.
  Bytes input = module({
      rec({sub(false, std::nullopt, struct_type({field(byte(kI32), true), field(byte(kI8)), field(ref(1, true))})),
           sub(true, 0, struct_type({field(byte(kI32), true), field(byte(kI8)), field(ref(1, true)),
                                     field(byte(kI64))}))}),
      array_type(field(byte(kI16), true)),
      func_type({ref(0)}, {ref(2, true)}),
  });
  auto m = testing::read(input, plain());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->type_count(), 4u);

  EXPECT_EQ(m->type_kind(TypeHandle(0)), TypeKind::Struct);
  EXPECT_FALSE(m->type_final(TypeHandle(0)));
  // A type that declares no supertype gives an invalid handle, so callers have to test valid()
  // before using it.
  EXPECT_FALSE(m->supertype(TypeHandle(0)).valid());
  std::span<const FieldType> fields = m->struct_fields(TypeHandle(0));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (FieldType{ValueType::i32(), Packed::None, true}));
  // An i8 field is modelled as an i32 value with its packing beside it. Comparing value types
  // alone would not tell fields[0] from fields[1].
  EXPECT_EQ(fields[1], (FieldType{ValueType::i32(), Packed::I8, false}));
  EXPECT_EQ(fields[2], (FieldType{ValueType::ref(HeapType(TypeHandle(1)), true), Packed::None, false}));
  EXPECT_TRUE(fields[0].is_mutable());
  EXPECT_EQ(fields[1].packed(), Packed::I8);

  EXPECT_TRUE(m->type_final(TypeHandle(1)));
  EXPECT_EQ(m->supertype(TypeHandle(1)), TypeHandle(0));
  // The depth counts the supertypes above a type, here just type 0. The four fields checked next
  // are the three of type 0, repeated in the same order, and one i64 after them.
  EXPECT_EQ(m->subtype_depth(TypeHandle(1)), 1u);
  EXPECT_EQ(m->struct_fields(TypeHandle(1)).size(), 4u);
  // Both members report the same group by its first type and its size, so the whole group can be
  // reached from type 1 as well as from type 0.
  for (uint32_t t : {0u, 1u}) {
    EXPECT_EQ(m->rec_group(TypeHandle(t)).first, TypeHandle(0));
    EXPECT_EQ(m->rec_group(TypeHandle(t)).size, 2u);
  }

  EXPECT_EQ(m->type_kind(TypeHandle(2)), TypeKind::Array);
  EXPECT_EQ(m->array_field(TypeHandle(2)), (FieldType{ValueType::i32(), Packed::I16, true}));
  // A type written without a sub form is final, and one written outside a rec form is a group of
  // one.
  EXPECT_TRUE(m->type_final(TypeHandle(2)));
  EXPECT_EQ(m->rec_group(TypeHandle(2)).size, 1u);

  ASSERT_TRUE(m->is_func_type(TypeHandle(3)));
  EXPECT_EQ(m->func_type(TypeHandle(3)).params[0], ValueType::ref(HeapType(TypeHandle(0)), false));

  // Written in the same groups, order and forms.
  EXPECT_EQ(testing::hex(testing::write_checked(*m, false)), testing::hex(input));
}

// Two types are equivalent when their recursion groups have the same
// structure, types of the group counted by position and earlier types by
// their own equivalence.
TEST(GcTypes, EquivalenceFollowsTheRecursionGroups) {
  struct Case {
    const char* name;
    Bytes module;
    uint32_t a, b;
    bool equivalent;
  };
  const ByteBuilder s_i32 = struct_type({field(byte(kI32))});
  // With groups of one struct, type 0 naming 0 and type 1 naming 1 both mean position 0 of their
  // own group, so they are equal. If type 1 names 0 instead, it points out of its group to an
  // earlier type, and the two differ. Where {i32, i64} stands against {i64, i32}, types 0 and 3
  // are the same struct, but their groups differ and so do they.
  const Case cases[] = {
      {"the same struct in two groups", module({s_i32, s_i32}), 0, 1, true},
      {"mutability differs", module({s_i32, struct_type({field(byte(kI32), true)})}), 0, 1, false},
      {"packing differs", module({s_i32, struct_type({field(byte(kI8))})}), 0, 1, false},
      {"finality differs", module({s_i32, sub(false, std::nullopt, s_i32)}), 0, 1, false},
      {"the same supertype", module({sub(false, std::nullopt, s_i32), sub(false, 0, s_i32), sub(false, 0, s_i32)}), 1,
       2, true},
      {"equivalent supertypes",
       module({sub(false, std::nullopt, s_i32), sub(false, std::nullopt, s_i32), sub(false, 0, s_i32),
               sub(false, 1, s_i32)}),
       2, 3, true},
      {"self-recursive groups of the same shape",
       module({rec({struct_type({field(ref(0, true))})}), rec({struct_type({field(ref(1, true))})})}), 0, 1, true},
      {"a reference into the group is not one to an earlier equal type",
       module({rec({struct_type({field(ref(0, true))})}), rec({struct_type({field(ref(0, true))})})}), 0, 1, false},
      {"mutually recursive groups of the same shape",
       module({rec({struct_type({field(ref(1))}), struct_type({field(ref(0)), field(byte(kI32))})}),
               rec({struct_type({field(ref(3))}), struct_type({field(ref(2)), field(byte(kI32))})})}),
       1, 3, true},
      {"positions in the group count",
       module({rec({s_i32, struct_type({field(byte(kI64))})}), rec({struct_type({field(byte(kI64))}), s_i32})}), 0, 3,
       false},
      {"exact and inexact references differ", module({s_i32, struct_type({field(ref(0))}), struct_type({field(exact(0))})}),
       1, 2, false},
      {"a group of one type is the type alone", module({s_i32, rec({s_i32})}), 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = testing::read(c.module);
    ASSERT_TRUE(m);
    // canonical_type gives equivalent types one handle, so equivalence is a comparison of two
    // handles and needs no walk over the structures.
    EXPECT_EQ(m->canonical_type(TypeHandle(c.a)) == m->canonical_type(TypeHandle(c.b)), c.equivalent);
    // Equivalent types are subtypes of each other, and the only ones.
    ValueType ra = ValueType::ref(HeapType(TypeHandle(c.a)), false), rb = ValueType::ref(HeapType(TypeHandle(c.b)), false);
    // Both directions are needed, as a declared subtype is below its supertype without being
    // equivalent to it. The references are non-null and inexact on both sides, so the heap types
    // alone decide.
    EXPECT_EQ(is_subtype(*m, ra, rb) && is_subtype(*m, rb, ra), c.equivalent);
  }
}

TEST(GcTypes, Subtyping) {
  const ByteBuilder s_i32 = struct_type({field(byte(kI32))});
  // Types 1 and 2 extend 0 one field at a time, a chain of two levels. Type 7 may stand below 6
  // because its parameter is wider (nullable against non-null) and its result narrower (eqref
  // against anyref).
  auto m = testing::read(module({
      sub(false, std::nullopt, s_i32),                                                         // 0
      sub(false, 0, struct_type({field(byte(kI32)), field(byte(kI64))})),                      // 1
      sub(false, 1, struct_type({field(byte(kI32)), field(byte(kI64)), field(byte(kF32))})),  // 2
      sub(false, std::nullopt, s_i32),                                                         // 3, equivalent to 0
      array_type(field(byte(kI8))),                                                            // 4
      func_type({}, {}),                                                                       // 5
      sub(false, std::nullopt, func_type({ref(0)}, {byte(kAnyRef)})),                         // 6
      sub(false, 6, func_type({ref(0, true)}, {byte(kEqRef)})),                               // 7
  }));
  ASSERT_TRUE(m);
  auto r = [](uint32_t t, bool nullable = false) { return ValueType::ref(HeapType(TypeHandle(t)), nullable); };
  auto x = [](uint32_t t) { return ValueType::ref(HeapType(TypeHandle(t), true), false); };
  // Abstract references are nullable by default, unlike those made by r. The row "null below
  // non-null" relies on this: abs(None) is nullable and r(1) is not, so the answer is false.
  auto abs = [](AbsHeap h, bool nullable = true) { return ValueType::ref(h, nullable); };
  struct Row {
    const char* name;
    ValueType sub, super;
    bool expected;
  };
  // An exact reference admits the type itself and its equivalents, not its subtypes. So x(1) is
  // below r(0) but not below x(0), while x(0) is below x(3) because 0 and 3 are equivalent. Any,
  // func and extern head separate hierarchies with bottoms of their own, which is why none is
  // below a nullable struct type but not below func.
  const Row rows[] = {
      {"declared supertype two levels up", r(2), r(0), true},
      {"supertype equivalent to the declared one", r(2), r(3), true},
      {"no subtype of its own subtype", r(0), r(1), false},
      {"nullable is not non-null", r(1, true), r(1), false},
      {"struct type below struct", r(1), abs(AbsHeap::Struct), true},
      {"struct type below eq", r(1), abs(AbsHeap::Eq), true},
      {"struct type below any", r(1), abs(AbsHeap::Any), true},
      {"array type below array", r(4), abs(AbsHeap::Array), true},
      {"array type not below struct", r(4), abs(AbsHeap::Struct), false},
      {"function type below func", r(5), abs(AbsHeap::Func), true},
      {"function type not below any", r(5), abs(AbsHeap::Any), false},
      {"declared function subtype", r(7), r(6), true},
      {"none below struct types", abs(AbsHeap::None), r(1, true), true},
      {"null below non-null", abs(AbsHeap::None), r(1), false},
      {"nofunc below function types", abs(AbsHeap::NoFunc), r(5, true), true},
      {"none not below func", abs(AbsHeap::None), abs(AbsHeap::Func), false},
      {"i31 below eq", abs(AbsHeap::I31), abs(AbsHeap::Eq), true},
      {"i31 not below struct", abs(AbsHeap::I31), abs(AbsHeap::Struct), false},
      {"extern not below any", abs(AbsHeap::Extern), abs(AbsHeap::Any), false},
      {"noextern below extern", abs(AbsHeap::NoExtern), abs(AbsHeap::Extern), true},
      {"exact below inexact supertype", x(1), r(0), true},
      {"inexact not below exact", r(1), x(1), false},
      {"exact below exact equivalent", x(0), x(3), true},
      {"exact not below exact supertype", x(1), x(0), false},
      {"none below exact", abs(AbsHeap::None, false), x(1), true},
      {"unknown reference below any reference", ValueType::bottom_ref(), r(2), true},
      {"unknown reference not below a number", ValueType::bottom_ref(), ValueType::i32(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_subtype(*m, row.sub, row.super), row.expected);
  }
}

// The error must match in kind and in full text, so rewording a message of the reader fails the
// rows that expect it.
TEST(GcTypes, InvalidTypeSections) {
  const ByteBuilder s_i32 = struct_type({field(byte(kI32))});
  struct Case {
    const char* name;
    Bytes module;
    WasmErrorKind kind;
    std::string what;
  };
  // A chain of 64 supertypes above the last type.
  std::vector<ByteBuilder> chain{sub(false, std::nullopt, s_i32)};
  // Type t has t supertypes above it. The message gives the limit as 63, so t runs to 64: type 63
  // still fits and type 64 is the first to exceed it. The chain's length follows the constant, but
  // the expected text has the numbers written out.
  for (uint32_t t = 1; t <= ReaderLimits::kMaxSubtypeDepth + 1; ++t) chain.push_back(sub(false, t - 1, s_i32));
  ByteBuilder deep;
  deep.u32(chain.size());
  for (const ByteBuilder& b : chain) deep.raw(b);
  // A supertype must come before its subtype. Inside a group, index 1 is known to type 0 but
  // stands later, which has its own message; outside a group, type 1 does not exist yet and is
  // unknown. A mutable field is written as well as read, so eqref does not match anyref there,
  // though it would in an immutable field. The last three rows have valid type sections: the error
  // arises where a function, a block or call_ref uses the struct's index.
  const Case cases[] = {
      {"final supertype", module({s_i32, sub(false, 0, s_i32)}), WasmErrorKind::Invalid,
       "sub type 1 has a final super type 0"},
      {"fields that do not match", module({sub(false, std::nullopt, s_i32), sub(false, 0, struct_type({field(byte(kI64))}))}),
       WasmErrorKind::Invalid, "sub type 1 does not match super type 0"},
      {"mutable fields are invariant",
       module({sub(false, std::nullopt, struct_type({field(byte(kAnyRef), true)})),
               sub(false, 0, struct_type({field(byte(kEqRef), true)}))}),
       WasmErrorKind::Invalid, "sub type 1 does not match super type 0"},
      {"struct below array", module({sub(false, std::nullopt, array_type(field(byte(kI32)))), sub(false, 0, s_i32)}),
       WasmErrorKind::Invalid, "sub type 1 does not match super type 0"},
      {"supertype later in the group", module({rec({sub(false, 1, s_i32), sub(false, std::nullopt, s_i32)})}),
       WasmErrorKind::Invalid, "sub type 0 names a later super type 1"},
      {"supertype beyond the group", module({sub(false, 1, s_i32), s_i32}), WasmErrorKind::Invalid, "unknown type 1"},
      {"field naming a later group", module({struct_type({field(ref(1))}), s_i32}), WasmErrorKind::Invalid,
       "unknown type 1"},
      {"two supertypes", module({sub(false, std::nullopt, s_i32), ByteBuilder{0x50, 0x02, 0x00, 0x00}.raw(s_i32)}),
       WasmErrorKind::Invalid, "type 1 has more than one supertype"},
      {"too deep", testing::header().section(1, deep).bytes(), WasmErrorKind::Limit,
       "type 64 has more than 63 supertypes above it"},
      {"malformed mutability", module({struct_type({ByteBuilder{kI32, 0x02}})}), WasmErrorKind::Malformed,
       "malformed mutability"},
      {"packed type outside a field", module({func_type({byte(kI8)}, {})}), WasmErrorKind::Malformed,
       "malformed value type"},
      {"unknown form", module({ByteBuilder{0x5d, 0x00}}), WasmErrorKind::Malformed, "malformed definition type"},
      {"function of a struct type", module({s_i32}, {{0, ByteBuilder{0x00, 0x0b}}}), WasmErrorKind::Invalid,
       "type 0 is not a function type"},
      {"block of a struct type",
       module({func_type({}, {}), s_i32}, {{0, ByteBuilder{0x00, 0x02, 0x01, 0x0b, 0x0b}}}), WasmErrorKind::Invalid,
       "block: type 1 is not a function type"},
      {"call_ref of a struct type",
       module({func_type({}, {}), s_i32}, {{0, ByteBuilder{0x00, 0x00, 0x14, 0x01, 0x0b}}}), WasmErrorKind::Invalid,
       "call_ref: type 1 is not a function type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is tested before error() is read, as an accepted module has no error to give.
    auto m = read_module(c.module);
    ASSERT_FALSE(m) << "accepted: " << testing::hex(c.module);
    EXPECT_EQ(m.error().kind(), c.kind);
    EXPECT_EQ(m.error().what(), c.what);
  }
}

// A function type added by an edit is a plain one: an open sub type or a
// member of a recursion group with the same parameters is another type.
TEST(GcTypes, AddedFunctionTypesArePlain) {
  // The indices are: struct 0, the open function type 1, the group 2 and 3, the plain function
  // type 4. Types 1, 2 and 4 share their parameters and results.
  auto m = testing::read(module({struct_type({field(byte(kI32))}), sub(false, std::nullopt, func_type({byte(kI32)}, {})),
                                 rec({func_type({byte(kI32)}, {}), func_type({}, {})}), func_type({byte(kI32)}, {})}),
                         plain());
  ASSERT_TRUE(m);
  const ValueType i32 = ValueType::i32();
  // A search by parameters and results alone would stop at type 1. Type 4 is the match because it
  // is final and a group of its own.
  EXPECT_EQ(m->find_or_add_func_type(std::span(&i32, 1), {}), TypeHandle(4));
  // A new type is a group of its own, equivalent to the plain one only.
  TypeHandle added = m->find_or_add_func_type({}, std::span(&i32, 1));
  EXPECT_EQ(added, TypeHandle(5));
  EXPECT_EQ(m->rec_group(added).size, 1u);
  EXPECT_TRUE(m->type_final(added));
  EXPECT_EQ(m->canonical_type(added), added);
  // No function type takes a nullable reference to type 0, so this adds another. Writing the
  // module afterwards checks that the added types encode with the rest.
  ValueType ref0 = ValueType::ref(HeapType(TypeHandle(0)), true);
  TypeHandle again = m->find_or_add_func_type(std::span(&ref0, 1), {});
  EXPECT_EQ(again, TypeHandle(6));
  testing::write_checked(*m, false);
}

// Removal keeps a recursion group when any of its types is used, never
// renumbers inside a group, and names (of types and of fields) follow.
TEST(GcTypes, RemovalKeepsRecursionGroupsWhole) {
  const ByteBuilder s_i32 = struct_type({field(byte(kI32))});
  ByteBuilder names;
  {
    ByteBuilder type_names, field_names;
    type_names.u32(5);
    for (uint32_t t = 0; t < 5; ++t) type_names.u32(t).name(std::string(1, static_cast<char>('a' + t)));
    // Fields of types 1 and 3.
    field_names.u32(2).u32(1).u32(1).u32(0).name("x").u32(3).u32(1).u32(0).name("y");
    // Subsection 4 holds the type names and 10 the field names. Each is written as id, byte size
    // and payload, so the payloads are built apart first.
    names.u8(4).u32(type_names.size()).raw(type_names).u8(10).u32(field_names.size()).raw(field_names);
  }
  // t0 unused; {t1, t2} where only t2 is used; t3 used; t4 the function's
  // type.
  ByteBuilder exports;
  // One export, f, of kind 0 (function) and index 0. It is the root of what is used: the function
  // keeps type 4, whose parameters keep 2 and 3.
  exports.u32(1).name("f").u8(0).u32(0);
  Bytes input = module({s_i32, rec({s_i32, struct_type({field(byte(kI64))})}), struct_type({field(byte(kF32))}),
                        func_type({ref(2), ref(3)}, {})},
                       {{4, ByteBuilder{0x00, 0x0b}}}, ByteBuilder{}.section(7, exports));
  // The string is built from a byte range because the payload contains zero bytes, at which a C
  // string would end.
  input = zarvane::testing::with_custom_section(input, "name", std::string(names.bytes().begin(), names.bytes().end()));
  auto m = testing::read(input, plain());
  ASSERT_TRUE(m);
  // Removal marks types as dead and leaves the handles as they are, so the checks below use the
  // old indices. The numbers close up when the module is written.
  remove_unused_items(*m);
  EXPECT_FALSE(m->type_live(TypeHandle(0)));
  EXPECT_TRUE(m->type_live(TypeHandle(1)));  // unused, but in the group of t2
  EXPECT_TRUE(m->type_live(TypeHandle(2)));
  EXPECT_TRUE(m->type_live(TypeHandle(3)));

  Bytes out = testing::write_checked(*m, false);
  auto again = testing::read(out, plain());
  ASSERT_TRUE(again);
  // With type 0 gone, the others move down by one: 1 to 0, 2 to 1, 3 to 2 and 4 to 3. References
  // and names must move with them.
  ASSERT_EQ(again->type_count(), 4u);
  EXPECT_EQ(again->rec_group(TypeHandle(1)).size, 2u);
  EXPECT_EQ(again->func_type(TypeHandle(3)).params[1], ValueType::ref(HeapType(TypeHandle(2)), false));
  const NameSection& n = again->names();
  EXPECT_EQ(n.types.get(0), "b");
  EXPECT_EQ(n.types.get(3), "e");
  ASSERT_EQ(n.fields.size(), 2u);
  // The field name of old type 1 is found under 0, that of old type 3 under 2.
  EXPECT_EQ(n.fields[0].type, 0u);
  EXPECT_EQ(n.fields[0].name, "x");
  EXPECT_EQ(n.fields[1].type, 2u);
  EXPECT_EQ(n.fields[1].name, "y");
}

}  // namespace
}  // namespace zarvane::wasm
