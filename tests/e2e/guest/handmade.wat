;; What a C compiler will not write: a tail call of drop, a get result
;; stored by local.tee and local.set at once, a reference read in a legacy
;; catch_all handler, a guard call after a global.set further down the
;; body, and a guard reached by a tail call.
;; record export "store" 2 0
;; record import "host" "touch" 1 0
(module
  (import "externref" "insert" (func $insert (param i32) (result i32)))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "drop" (func $drop (param i32)))
  (import "externref" "guard" (func $guard))
  (import "host" "touch" (func $touch (param i32)))
  (import "host" "tick" (func $tick (param i32)))
  (global $depth (mut i32) (i32.const 0))
  (func (export "store") (param $r i32) (result i32)
    (call $insert (local.get $r)))
  (func (export "tail_drop") (param $h i32)
    (return_call $drop (local.get $h)))
  (func (export "tee_chain") (param $h i32) (local $a i32) (local $b i32)
    (call $guard)
    (local.set $b (local.tee $a (call $get (local.get $h))))
    (call $tick (i32.const 0))
    (call $touch (local.get $a))
    (call $touch (local.get $b)))
  (func (export "caught") (param $h i32) (local $r i32)
    (call $guard)
    (local.set $r (call $get (local.get $h)))
    (try
      (do (call $tick (i32.const -1)))
      (catch_all (call $touch (local.get $r)))))
  (func (export "tail_mark")
    (return_call $guard))
  (func (export "late_mark") (param $h i32) (local $r i32)
    (global.set $depth (i32.add (global.get $depth) (i32.const 1)))
    (call $tick (global.get $depth))
    (global.set $depth (i32.sub (global.get $depth) (i32.const 1)))
    (call $guard)
    (local.set $r (call $get (local.get $h)))
    (call $tick (i32.const 2))
    (call $touch (local.get $r))))
