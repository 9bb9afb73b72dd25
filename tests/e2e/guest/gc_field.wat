;; A reference kept in an i32 field of a struct: like linear memory, a field
;; cannot hold a reference, so processing must reject the function.
(module
  (type $box (struct (field $h (mut i32))))
  (import "externref" "get" (func $get (param i32) (result i32)))
  (import "externref" "guard" (func $guard))
  (func $box (export "box") (param $h i32) (result (ref $box)) (local $r i32)
    (call $guard)
    (local.set $r (call $get (local.get $h)))
    (struct.new $box (local.get $r))))
