;; A small module for the quick start: a greeting in memory and two exports.
;; It has no "__externrefs" section, so zarvane-cli reads, validates and
;; writes it back unchanged in meaning.
(module
  (import "env" "print" (func $print (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "Hello, world!\n")

  (func $hello (export "hello")
    (call $print (i32.const 16) (i32.const 14)))

  (func $add (export "add") (param $a i32) (param $b i32) (result i32)
    (i32.add (local.get $a) (local.get $b))))
