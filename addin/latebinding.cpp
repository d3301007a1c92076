/*
 * Calls members of an IDispatch object by name. GetProperty and CallMethod both go through Invoke,
 * which looks up the DISPID, puts the arguments in dispatch order and writes the result into a
 * CVariant that owns and clears it.
 */
#include "addin/latebinding.h"

#include <vector>

#include "foundation/winhandles.h"

namespace mapilib {

IDispatch* CVariant::Dispatch() const noexcept {
  if (value_.vt == VT_DISPATCH) return value_.pdispVal;
  if (value_.vt == (VT_DISPATCH | VT_BYREF) && value_.ppdispVal) return *value_.ppdispVal;
  return nullptr;
}

bool CVariant::Long(long* value) const noexcept {
  VARIANT number;
  VariantInit(&number);
  // The converted copy is a VT_I4 and holds nothing to free, so it is not cleared; on failure
  // *value is left as it was.
  if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&value_), 0, VT_I4))) return false;
  *value = number.lVal;
  return true;
}

namespace {

HRESULT Invoke(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT>& args,
               CVariant* result) {
  if (!object) return E_POINTER;
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // DISPPARAMS holds the last argument first.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  // For CallMethod(obj, name, {a, b}) the array is {b, a} with a count of 2; no arguments give a
  // null array and a count of 0.
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                       static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO exception = {};
  UINT argError = 0;
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                      result ? result->Out() : nullptr, &exception, &argError);
  // The exception's texts are ours to free, whatever the call returned.
  tarvixlib::CUniqueBstr source(exception.bstrSource);
  tarvixlib::CUniqueBstr description(exception.bstrDescription);
  tarvixlib::CUniqueBstr helpFile(exception.bstrHelpFile);
  return hr;
}

}  // namespace

HRESULT GetProperty(IDispatch* object, const wchar_t* name, CVariant& result) {
  std::vector<VARIANT> none;
  // With both flags, a member that is a method taking no arguments answers as a property would.
  return Invoke(object, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none, &result);
}

HRESULT CallMethod(IDispatch* object, const wchar_t* name, std::initializer_list<VARIANT> args,
                   CVariant* result) {
  // The VARIANTs are copied as plain structs and never cleared here, so a TextArg's text stays the
  // caller's to free.
  std::vector<VARIANT> list(args);
  return Invoke(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, list, result);
}

VARIANT LongArg(long value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT TextArg(BSTR text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  return v;
}

}  // namespace mapilib
