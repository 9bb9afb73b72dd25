;; Rejected: the guard call as the first instruction of a nested block, in a
;; function without a name.
(module
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "guard" (func $guard))
  (import "host" "tick" (func $tick (param i32)))
  (func (export "blocked") (param $h i32)
    (block (call $guard))
    (call $tick (local.get $h))))
